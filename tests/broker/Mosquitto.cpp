#include "Mosquitto.h"

#include "ListeningPorts.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#ifndef KIVO_MOSQUITTO_PATH
#error "KIVO_MOSQUITTO_PATH names the mosquitto program"
#endif
#ifndef KIVO_MOSQUITTO_PASSWD_PATH
#error "KIVO_MOSQUITTO_PASSWD_PATH names the mosquitto_passwd program"
#endif
#ifndef KIVO_OPENSSL_PATH
#error "KIVO_OPENSSL_PATH names the openssl program, which makes the TLS test's certificates"
#endif
#ifndef KIVO_MOSQUITTO_SUB_PATH
#error "KIVO_MOSQUITTO_SUB_PATH names the mosquitto_sub program"
#endif

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int StartAttempts = 5; // free ports picked again when another program took one
constexpr auto StartLimit = 10s; // for mosquitto to listen
constexpr auto RecheckEvery = 10ms;

std::string Log(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs program with args, and throws with its words when it fails.
void Run(const char* program, const std::vector<std::string>& args) {
    TProcess process(program, args);
    if (process.Wait(60s) != 0)
        throw std::runtime_error(std::string(program) + " failed: " + process.Err());
}

} // namespace

void TMosquitto::MakeCertificates() const {
    const auto at = [this](const char* name) { return (FDir.Path() / name).string(); };
    const std::vector<std::string> key{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                       "-nodes"};
    std::vector<std::string> ca{
        "req",     "-x509",      "-days", "1",         "-subj", "/CN=kivo test CA",
        "-keyout", at("ca.key"), "-out",  at("ca.crt")};
    ca.insert(ca.begin() + 2, key.begin(), key.end());
    Run(KIVO_OPENSSL_PATH, ca);
    std::vector<std::string> request{
        "req", "-subj", "/CN=127.0.0.1", "-keyout", at("server.key"), "-out", at("server.csr")};
    request.insert(request.begin() + 1, key.begin(), key.end());
    Run(KIVO_OPENSSL_PATH, request);
    std::ofstream(at("san")) << "subjectAltName=IP:127.0.0.1\n";
    Run(KIVO_OPENSSL_PATH,
        {"x509", "-req", "-days", "1", "-in", at("server.csr"), "-CA", at("ca.crt"), "-CAkey",
         at("ca.key"), "-CAcreateserial", "-out", at("server.crt"), "-extfile", at("san")});
}

TMosquitto::TMosquitto(TOptions options) : FOptions(std::move(options)) {
    if (FOptions.Tls)
        MakeCertificates();
    for (int attempt = 0; attempt < StartAttempts; ++attempt)
        if (TryStart(true))
            return;
    throw std::runtime_error("mosquitto found no free port:\n" + Log(FDir.Path() / "log"));
}

TMosquitto::~TMosquitto() {
    if (FPid > 0) {
        kill(FPid, SIGKILL);
        waitpid(FPid, nullptr, 0);
    }
}

void TMosquitto::Stop() {
    if (FPid <= 0)
        return;
    kill(FPid, SIGTERM);
    waitpid(FPid, nullptr, 0);
    FPid = -1;
}

void TMosquitto::Start() {
    // The port was its own a moment ago; another program that takes it meanwhile fails the test.
    if (!TryStart(false))
        throw std::runtime_error("mosquitto could not listen again on its port:\n" +
                                 Log(FDir.Path() / "log"));
}

bool TMosquitto::TryStart(bool pickPort) {
    int held = -1, heldTls = -1;
    if (pickPort) {
        held = HoldFreePort(FPort);
        if (FOptions.Tls)
            heldTls = HoldFreePort(FTlsPort);
    }
    const auto conf = FDir.Path() / "mosquitto.conf";
    {
        std::ofstream out(conf);
        out << "listener " << FPort << " 127.0.0.1\n"
            << "persistence true\npersistence_location " << (FDir.Path() / "").string() << "\n"
            << "log_dest file " << (FDir.Path() / "log").string() << "\n"
            << "log_type all\n"
            // As root, mosquitto would become the user mosquitto, who may not write its data here.
            << "user " << (geteuid() == 0 ? "root" : "mosquitto") << "\n";
        if (FOptions.Tls)
            out << "listener " << FTlsPort << " 127.0.0.1\n"
                << "cafile " << CaFile() << "\ncertfile " << (FDir.Path() / "server.crt").string()
                << "\nkeyfile " << (FDir.Path() / "server.key").string() << "\n";
        if (FOptions.Login) {
            const auto passwords = FDir.Path() / "passwords";
            TProcess hash(
                KIVO_MOSQUITTO_PASSWD_PATH,
                {"-c", "-b", passwords.string(), FOptions.Login->first, FOptions.Login->second});
            if (hash.Wait(std::chrono::seconds(30)) != 0)
                throw std::runtime_error("mosquitto_passwd failed: " + hash.Err());
            out << "allow_anonymous false\npassword_file " << passwords.string() << "\n";
        } else {
            out << "allow_anonymous true\n";
        }
    }
    for (const int fd : {held, heldTls})
        if (fd >= 0)
            close(fd);
    // Its log goes to its file; what it says on its own outputs (a warning to root) nowhere.
    FPid = StartServer(KIVO_MOSQUITTO_PATH, {"mosquitto", "-c", conf.string()}, "/dev/null");
    // mosquitto says in its log when it cannot listen; that it does, /proc shows.
    const auto deadline = Clock::now() + StartLimit;
    while (Clock::now() < deadline) {
        if (ListensOn(FPid, FPort) && (!FOptions.Tls || ListensOn(FPid, FTlsPort)))
            return true;
        int status = 0;
        if (waitpid(FPid, &status, WNOHANG) == FPid) {
            FPid = -1;
            if (Log(FDir.Path() / "log").find("Address already in use") != std::string::npos)
                return false;
            throw std::runtime_error("mosquitto ended at start:\n" + Log(FDir.Path() / "log"));
        }
        std::this_thread::sleep_for(RecheckEvery);
    }
    throw std::runtime_error("mosquitto did not listen within 10 s:\n" + Log(FDir.Path() / "log"));
}

bool TMosquitto::AwaitLog(const std::string& text) const {
    const auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline) {
        if (Log(FDir.Path() / "log").find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(RecheckEvery);
    }
    return false;
}

TSubscriber::TSubscriber(const TMosquitto& broker, const std::string& topic, const std::string& id,
                         const std::vector<std::string>& login) {
    std::vector<std::string> args{"-h", "127.0.0.1", "-p", std::to_string(broker.Port()),
                                  "-t", topic,       "-q", "1",
                                  "-c", "-i",        id,   "-v"};
    args.insert(args.end(), login.begin(), login.end());
    FProcess = std::make_unique<TProcess>(KIVO_MOSQUITTO_SUB_PATH, args);
    if (!broker.AwaitLog("Received SUBSCRIBE from " + id))
        throw std::runtime_error("mosquitto_sub did not subscribe: " + FProcess->Err());
}

std::vector<std::pair<std::string, std::string>> TSubscriber::Messages() const {
    std::vector<std::pair<std::string, std::string>> messages;
    const std::string& out = FProcess->Out();
    std::size_t at = 0;
    for (std::size_t end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = out.substr(at, end - at);
        const std::size_t blank = line.find(' ');
        messages.emplace_back(line.substr(0, blank),
                              blank == std::string::npos ? "" : line.substr(blank + 1));
    }
    return messages;
}

bool TSubscriber::WaitFor(
    const std::function<bool(const std::vector<std::pair<std::string, std::string>>&)>& done) {
    return FProcess->WaitFor([&] { return done(Messages()); }, 60s);
}

// The backend that TComPort uses by default: the port's name says which layer opens it.
#include "ComPortBackend.h"
#include "NetComPort.h"
#include "NetPortName.h"

namespace {

class TPortByName final : public TComPortBackend {
public:
    TPortByName()
        : FLocal(CreatePlatformComPortBackend()), FNetwork(CreateNetworkComPortBackend()) {}

    void Open(const std::string& name, const TLineSettings& line, int readTotalMs) override {
        FActive = IsNetworkPortName(name) ? FNetwork.get() : FLocal.get();
        FActive->Open(name, line, readTotalMs);
    }
    void Close() override { FActive->Close(); }
    void SetLineSettings(const TLineSettings& line) override { FActive->SetLineSettings(line); }
    void SetReadTimeout(int readTotalMs) override { FActive->SetReadTimeout(readTotalMs); }
    int Read(void* buffer, int count) override { return FActive->Read(buffer, count); }
    int Write(const void* buffer, int count) override { return FActive->Write(buffer, count); }
    void Purge(bool input, bool output) override { FActive->Purge(input, output); }
    // Both: Abort() may come from another thread while Open() picks the layer.
    void Abort() noexcept override {
        FLocal->Abort();
        FNetwork->Abort();
    }
    void SetWaitHook(TWaitHook hook) override {
        FLocal->SetWaitHook(hook);
        FNetwork->SetWaitHook(std::move(hook));
    }

private:
    std::unique_ptr<TComPortBackend> FLocal, FNetwork;
    TComPortBackend* FActive = FLocal.get(); // the layer of the last Open; calls before go local
};

} // namespace

std::unique_ptr<TComPortBackend> CreateComPortBackend() {
    return std::make_unique<TPortByName>();
}

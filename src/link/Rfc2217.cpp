#include "Rfc2217.h"

using namespace Telnet;

void TTelnetClient::EncodeData(const std::uint8_t* data, std::size_t size,
                               std::vector<std::uint8_t>& out) {
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == Iac)
            out.push_back(Iac);
        out.push_back(data[i]);
    }
}

void TTelnetClient::EncodeCommand(std::uint8_t command, std::span<const std::uint8_t> value,
                                  std::vector<std::uint8_t>& out) {
    out.insert(out.end(), {Iac, Sb, ComPortOption, command});
    EncodeData(value.data(), value.size(), out);
    out.insert(out.end(), {Iac, Se});
}

std::vector<std::uint8_t> TTelnetClient::BaudRateValue(std::uint32_t bitsPerSecond) {
    return {static_cast<std::uint8_t>(bitsPerSecond >> 24),
            static_cast<std::uint8_t>(bitsPerSecond >> 16),
            static_cast<std::uint8_t>(bitsPerSecond >> 8),
            static_cast<std::uint8_t>(bitsPerSecond)};
}

bool TTelnetClient::Wanted(std::uint8_t option, bool local) {
    return option == Binary || option == SuppressGoAhead || (local && option == ComPortOption);
}

void TTelnetClient::Start(std::vector<std::uint8_t>& out) {
    for (const std::uint8_t option : {Binary, SuppressGoAhead, ComPortOption}) {
        if (FLocal[option] == TOptionState::No) {
            FLocal[option] = TOptionState::WantYes;
            out.insert(out.end(), {Iac, Will, option});
        }
        if (Wanted(option, false) && FRemote[option] == TOptionState::No) {
            FRemote[option] = TOptionState::WantYes;
            out.insert(out.end(), {Iac, Do, option});
        }
    }
}

// RFC 1143: an option is agreed or refused once, and a request for what is already in force is
// not answered, so that two sides never answer each other's answers for ever.
void TTelnetClient::Negotiate(std::uint8_t verb, std::uint8_t option,
                              std::vector<std::uint8_t>& reply) {
    const bool local = verb == Do || verb == Dont; // the server speaks of this side's use
    const bool enable = verb == Will || verb == Do;
    TOptionState& state = local ? FLocal[option] : FRemote[option];
    const std::uint8_t agree = local ? Will : Do;
    const std::uint8_t refuse = local ? Wont : Dont;
    if (enable) {
        if (state == TOptionState::WantYes) {
            state = TOptionState::Yes;
        } else if (state == TOptionState::No) {
            const bool wanted = Wanted(option, local);
            state = wanted ? TOptionState::Yes : TOptionState::No;
            reply.insert(reply.end(), {Iac, wanted ? agree : refuse, option});
        }
    } else {
        if (state == TOptionState::Yes)
            reply.insert(reply.end(), {Iac, refuse, option});
        state = TOptionState::No;
    }
}

void TTelnetClient::Subnegotiated() {
    using namespace ComPortCommand;
    if (FSubOption != ComPortOption || FSub.empty() || FSub[0] < ServerOffset)
        return;
    const int command = FSub[0] - ServerOffset;
    if (command == FlowControlSuspend)
        FSuspended = true;
    else if (command == FlowControlResume)
        FSuspended = false;
    else if (command < Count && FAnswers[static_cast<std::size_t>(command)].size() < MaxAnswers)
        FAnswers[static_cast<std::size_t>(command)].emplace_back(FSub.begin() + 1, FSub.end());
}

void TTelnetClient::Command(std::uint8_t b, std::vector<std::uint8_t>& data) {
    FState = TState::Data;
    if (b == Iac) {
        data.push_back(Iac);
    } else if (b == Will || b == Wont || b == Do || b == Dont) {
        FVerb = b;
        FState = TState::Option;
    } else if (b == Sb) {
        FState = TState::SubOption;
    }
    // Other commands (NOP, GA, a stray SE, ...) carry nothing for this client.
}

void TTelnetClient::Receive(const std::uint8_t* bytes, std::size_t size,
                            std::vector<std::uint8_t>& data, std::vector<std::uint8_t>& reply) {
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t b = bytes[i];
        switch (FState) {
        case TState::Data:
            if (b == Iac)
                FState = TState::Command;
            else
                data.push_back(b);
            break;
        case TState::Command:
            Command(b, data);
            break;
        case TState::Option:
            Negotiate(FVerb, b, reply);
            FState = TState::Data;
            break;
        case TState::SubOption:
            FSubOption = b;
            FSub.clear();
            FState = TState::SubData;
            break;
        case TState::SubData:
            if (b == Iac)
                FState = TState::SubCommand;
            else if (FSub.size() < MaxSubnegotiation)
                FSub.push_back(b);
            break;
        case TState::SubCommand:
            if (b == Iac) {
                if (FSub.size() < MaxSubnegotiation)
                    FSub.push_back(Iac);
                FState = TState::SubData;
            } else if (b == Se) {
                Subnegotiated();
                FState = TState::Data;
            } else {
                // A command inside a subnegotiation: the server has lost its way. The
                // subnegotiation is dropped and the command taken as it stands.
                Command(b, data);
            }
            break;
        }
    }
}

const std::vector<std::vector<std::uint8_t>>& TTelnetClient::Answers(std::uint8_t command) const {
    return FAnswers.at(command);
}

void TTelnetClient::ForgetAnswers(std::uint8_t command) {
    FAnswers.at(command).clear();
}

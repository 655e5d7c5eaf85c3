// For the tables of kivo-flash's command line: a command line parsed in-process, and the options
// as one line of text.
#pragma once

#include "CommandLine.h"

#include "web/ServeAddress.h"

#include <sstream>
#include <string>
#include <vector>

namespace kivo_test {

// What a parse of kivo-flash's command line gave, and what it wrote.
template <typename TResult> struct TParsedLine {
    TResult Result;
    std::string Out, Err;
};

// args (without the program's name) parsed by parse (ParseCommandLine, OptionsOfCommandLine).
template <typename TParse> auto ParsedBy(TParse parse, const std::vector<std::string>& args) {
    std::vector<const char*> argv{"kivo-flash"};
    for (const std::string& arg : args)
        argv.push_back(arg.c_str());
    std::ostringstream out, err;
    auto result = parse(static_cast<int>(argv.size()), argv.data(), out, err);
    return TParsedLine<decltype(result)>{std::move(result), out.str(), err.str()};
}

inline std::string Joined(const std::vector<std::string>& texts) {
    std::string text;
    for (const std::string& item : texts)
        text += (text.empty() ? "" : ",") + item;
    return text;
}

// Every field of o that a run goes by, so that two options' texts differ where they differ.
inline std::string OptionsText(const TFlashOptions& o) {
    std::ostringstream text;
    std::vector<std::string> choices;
    for (const TPortChoice& choice : o.Choices)
        choices.push_back(choice.Text + (choice.IsFilter() ? "(filter)" : ""));
    text << "ports=" << Joined(o.Ports) << " choices=" << Joined(choices)
         << " baud=" << o.BitsPerSecond << " wait=" << o.WaitSeconds << " image=" << o.Image
         << " pad=" << o.Pad << " info=" << o.Info << " list=" << o.ListPorts << " all=" << o.All
         << " station=" << o.Station << " reflash=" << o.Reflash << " json=" << o.Json
         << " record=" << o.RecordFile
         << " serve=" << (o.Serve ? ServeAddressText(*o.Serve) : std::string("none"))
         << " clients=" << o.ServeClients << " buffer=" << o.ServeBufferKiB << " boards=";
    for (const TBoardField field : RangeFields)
        text << RangesText(field, RangesOf(o.Criteria, field)) << ";";
    text << OptionBitsText(o.Criteria.Options)
         << " recipe=" << (o.Recipe ? o.Recipe->Checked.Recipe.Name : std::string("none"))
         << " check=" << o.Check << " write=" << o.WriteRecipe << " name=" << o.RecipeName;
    return text.str();
}

} // namespace kivo_test

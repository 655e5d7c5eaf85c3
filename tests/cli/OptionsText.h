// kivo-flash's options as one line of text for the tables of its command line: every field a
// run goes by, so that a row's expected options and the parsed ones differ where they differ.
#pragma once

#include "CommandLine.h"

#include "web/ServeAddress.h"

#include <sstream>
#include <string>
#include <vector>

namespace kivo_test {

inline std::string Joined(const std::vector<std::string>& texts) {
    std::string text;
    for (const std::string& item : texts)
        text += (text.empty() ? "" : ",") + item;
    return text;
}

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

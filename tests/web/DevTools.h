// Debian's chromium, headless, driven over the DevTools protocol from the test: a page opened at
// a size, JavaScript evaluated in it (promises awaited), scripts run before the page's own, and
// pictures of it. The protocol's websocket is Beast's, the library the page's server is built
// on, so that the tests need no second language and nothing downloaded.
#pragma once

#include "Process.h"
#include "SimFixture.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TBrowser {
public:
    // Starts chromium with a new empty profile and a blank page. Throws std::runtime_error.
    TBrowser();
    ~TBrowser(); // closes the browser and waits for it
    TBrowser(const TBrowser&) = delete;
    TBrowser& operator=(const TBrowser&) = delete;

    // Runs script in every document the page opens from now on, before the document's own.
    void AddScriptOnNewDocument(const std::string& script);
    // Sets the page's viewport (CSS pixels at a density of 1), as a phone when mobile.
    void SetViewport(int width, int height, bool mobile = false);
    void Navigate(const std::string& url);
    // The value of the expression (a promise's once it settles), as JSON. Throws
    // std::runtime_error on an exception in the page or after timeout, a safety net only.
    nlohmann::json Evaluate(const std::string& expression,
                            std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Waits until condition, a JavaScript expression, is true, looking again at each change of
    // the page's document: never for time. False when timeout passed first.
    bool AwaitCondition(const std::string& condition,
                        std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // A PNG of the page as it is shown.
    std::vector<std::uint8_t> Screenshot();

private:
    nlohmann::json Call(const std::string& method, nlohmann::json params = nlohmann::json::object(),
                        std::chrono::milliseconds timeout = std::chrono::seconds(60));

    struct TSocket;
    TTestFolder FProfile;
    std::unique_ptr<TProcess> FProcess;
    std::unique_ptr<TSocket> FSocket;
    std::string FSession; // the page's session on the browser's connection
    int FNextId = 0;
};

// The width and height a PNG says it has; zeros when the bytes are no PNG.
std::pair<std::uint32_t, std::uint32_t> PngSize(const std::vector<std::uint8_t>& png);

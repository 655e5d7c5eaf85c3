// Helpers for tests of the real Win32 window under Wine: answering its file chooser and error
// boxes without a person, pressing keys as a user does, serving the window's messages until
// something has happened, and a window built with a port list of the test's own.
#pragma once

#include "Forms.h"
#include "TestKey.h"
#include "Unit1.h"
#include "window/Form1Design.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// A file chooser as the window asked for it.
struct TFileDialogSeen {
    HWND Owner = nullptr;
    std::wstring Filter; // with its nulls, up to and with the one that ends it
    DWORD FilterIndex = 0;
    DWORD Flags = 0;
    std::wstring FileName; // offered when it opened
};

// While it lives, answers the error box with OK (and records it) and the file chooser with the
// next of Files (nullopt, or no answer left, cancels it), in the entry FilterIndexes gives (the
// one offered when it has none).
class TDialogAnswers {
public:
    TDialogAnswers();
    ~TDialogAnswers();
    TDialogAnswers(const TDialogAnswers&) = delete;
    TDialogAnswers& operator=(const TDialogAnswers&) = delete;

    std::deque<std::optional<std::wstring>> Files;
    std::deque<DWORD> FilterIndexes;
    std::vector<TFileDialogSeen> FileDialogs;
    std::vector<TMessageBoxCall> Boxes;
};

// Serves the thread's messages until done() holds or timeoutMs has passed (a fault: the test
// fails at the caller's check); true when done() held. Sleeps only while no message waits.
bool PumpUntil(const std::function<bool()>& done, DWORD timeoutMs = 20000);

// Presses and releases the key vk, with Shift or Alt held, as the keyboard does (SendInput): it
// goes to the control with the focus in the active window.
void PressKey(WORD vk, bool shift = false, bool alt = false);

// Chooses the item text in box as a user does: gives the box the focus, opens its list (F4),
// moves to the item and presses Enter. Fails the test when there is no such item.
void ChooseItem(TComComboBox& box, const std::string& text);

// A port list of the names given, from the registry as the system lists ports: a key of the
// test's own, read through the real registry API.
class TRegistryPorts {
public:
    explicit TRegistryPorts(const std::vector<std::string>& names);
    void Add(const std::string& name);
    TPortLister Lister() const;

private:
    TTestKey FKey{"Window"};
    int FCount = 0;
};

// A main window, shown and active, built with the port list lister; Form1 points at it while it
// lives.
class TShownForm {
public:
    explicit TShownForm(const TPortLister& lister);
    ~TShownForm();
    TShownForm(const TShownForm&) = delete;
    TShownForm& operator=(const TShownForm&) = delete;
    TForm1* operator->() const { return FForm.get(); }
    TForm1& operator*() const { return *FForm; }

private:
    std::unique_ptr<TForm1> FForm;
};

// A window's place and size in pixels, in its parent's client area (on the screen for a
// top-level window).
TDesignRect PlaceOf(HWND window);
// The text of a window (a caption, a button's text).
std::wstring TextOf(HWND window);
// The class of a window.
std::wstring ClassOf(HWND window);

// The density the test runs at: KIVO_TEST_DPI, else 96.
int ExpectedDpi();

// Runs the tests with the application object of the process, titled as kivo-loader titles it.
int RunWindowTests(int argc, char** argv);

// TOpenDialog: asks for a file to open with the system's dialog (GetOpenFileNameW). It keeps the
// chosen file name and filter entry and offers both again the next time. The dialog is shown
// through a seam that a test answers without a person.
#pragma once

#include <windows.h>

#include <commdlg.h>

#include <functional>
#include <string>

class TOpenDialog {
public:
    // Entries as "Description|patterns|Description|patterns", several patterns separated by ";".
    std::string Filter;
    // The entry shown, counted from 0; an index past the entries shows the first.
    int FilterIndex = 0;
    // The file chosen last, or the empty text before the first choice.
    std::wstring FileName;

    // Shows the dialog over owner and waits. On a confirmed choice sets FileName and FilterIndex,
    // makes the chosen folder the process's current directory and returns true. A name typed in
    // need not exist. Cancelled: changes nothing and returns false.
    bool Execute(HWND owner);
};

// Replaces GetOpenFileNameW for TOpenDialog::Execute: a test looks at the request and answers it
// as the dialog would (a path in lpstrFile, the entry in nFilterIndex, TRUE; or FALSE for a
// cancel). An empty hook restores GetOpenFileNameW.
void SetOpenFileNameHook(std::function<BOOL(OPENFILENAMEW&)> hook);

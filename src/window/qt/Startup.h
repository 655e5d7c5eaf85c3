// The start-up of kivo-loader, kept apart from main so that tests run it with a port list of
// their own.
#pragma once

#include "ComComboBox.h"

class TApplication;

// Titles application, creates Form1 from its design (reading the port list with listPorts),
// shows it and runs the event loop until it is closed; Form1 is null again afterwards. An
// exception that escapes is shown in the error box. Returns 0.
int RunLoader(TApplication& application, const TPortLister& listPorts);

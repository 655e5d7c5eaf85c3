/*
 * Builds the form, publishes it as Form1 and runs the message loop, reporting any exception in the
 * error box.
 */
#include "Startup.h"

#include "Forms.h"
#include "Unit1.h"
#include "window/Form1Design.h"

#include <memory>

int RunLoader(TApplication& application, const TPortLister& listPorts) {
    std::unique_ptr<TForm1> form;
    try {
        application.SetTitle(ApplicationTitle);
        form = std::make_unique<TForm1>(listPorts);
        Form1 = form.get();
        application.MainWindow = Form1->Handle();
        Form1->Show();
        application.Run();
    } catch (...) {
        application.ShowException(std::current_exception());
    }
    // Both are cleared before form is destroyed on return, so neither dangles.
    application.MainWindow = nullptr;
    Form1 = nullptr;
    return 0;
}

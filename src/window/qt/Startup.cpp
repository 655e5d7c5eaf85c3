#include "Startup.h"

#include "Forms.h"
#include "Unit1.h"
#include "window/Form1Design.h"

#include <memory>

int RunLoader(TApplication& application, const TPortLister& listPorts) {
    std::unique_ptr<TForm1> form;
    try {
        application.SetTitle(QString::fromUtf8(ApplicationTitle));
        form = std::make_unique<TForm1>(listPorts);
        Form1 = form.get();
        Form1->show();
        application.exec();
    } catch (...) {
        application.ShowException(std::current_exception());
    }
    Form1 = nullptr;
    return 0;
}

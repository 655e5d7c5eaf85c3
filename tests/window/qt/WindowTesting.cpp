#include "WindowTesting.h"

#include <QAbstractItemView>
#include <QFileDialog>

#include <fstream>

TOffscreenCommandLine::TOffscreenCommandLine(int argc, char** argv, const char* screens) {
    const std::filesystem::path config = FDir / "screens.json";
    std::ofstream(config) << R"({"screens": )" << screens << "}\n";
    FArgs.assign(argv, argv + argc);
    FArgs.insert(FArgs.begin() + 1, {"-platform", "offscreen:configfile=" + config.string()});
    for (std::string& arg : FArgs)
        FArgv.push_back(arg.data());
    FArgc = int(FArgs.size());
    FArgv.push_back(nullptr);
}

TDialogAnswers::TDialogAnswers() {
    SetModalHook([this](QDialog& dialog) {
        if (auto* box = qobject_cast<QMessageBox*>(&dialog)) {
            Boxes.push_back({box->windowTitle(), box->text(), box->icon(), box->standardButtons(),
                             box->textFormat()});
            return int(QMessageBox::Ok);
        }
        auto* files = qobject_cast<QFileDialog*>(&dialog);
        if (files == nullptr) {
            qWarning("TDialogAnswers: a dialog of class %s was not expected",
                     dialog.metaObject()->className());
            return int(QDialog::Rejected);
        }
        ++FileDialogs;
        if (OnFileDialog)
            OnFileDialog(*files);
        std::optional<QString> answer;
        if (!Files.empty()) {
            answer = Files.front();
            Files.pop_front();
        }
        if (!answer) {
            files->reject();
        } else {
            files->selectFile(*answer);
            static_cast<QDialog*>(files)->accept(); // QFileDialog's own, which checks the name
        }
        return files->result();
    });
}

TDialogAnswers::~TDialogAnswers() {
    SetModalHook({});
}

void ChooseItem(QComboBox& combo, const QString& text) {
    combo.showPopup(); // the port selector reads its list again here
    QAbstractItemView* view = combo.view();
    QTRY_VERIFY(view->isVisible());
    const int index = combo.findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (index < 0)
        combo.hidePopup();
    QVERIFY2(index >= 0, qPrintable("no item " + text));
    view->setCurrentIndex(view->model()->index(index, combo.modelColumn()));
    QTest::keyClick(view, Qt::Key_Return);
    QTRY_VERIFY(!view->isVisible());
}

QStringList Items(const QComboBox& combo) {
    QStringList items;
    for (int i = 0; i < combo.count(); ++i)
        items << combo.itemText(i);
    return items;
}

TPortLister PortsNamed(const QStringList& names) {
    return [names] {
        std::vector<TPortInfo> ports;
        for (const QString& name : names)
            ports.push_back({name.toStdString(), {}});
        return ports;
    };
}

TShownForm::TShownForm(const TPortLister& lister) : FForm(std::make_unique<TForm1>(lister)) {
    Form1 = FForm.get();
    FForm->show();
    if (!QTest::qWaitForWindowExposed(FForm.get()))
        qWarning("TShownForm: the window was not exposed");
}

TShownForm::~TShownForm() {
    Form1 = nullptr;
}

std::vector<std::string> LogLines(const TForm1& form) {
    std::vector<std::string> lines;
    for (const QString& line : form.Memo1->Lines())
        lines.push_back(line.toStdString());
    return lines;
}

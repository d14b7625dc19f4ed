#include "app/MainFormUnit.h"

#include "controls/KeyFilterEdit.h"
#include "platform/IniFile.h"
#include "platform/NumberText.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGuiApplication>
#include <QScreen>
#include <QSignalBlocker>

namespace {

const QString General = QStringLiteral("General");

} // namespace

// Every key of the settings file, in the order in which the load reads them and the save
// writes them: how each is applied from the file, what it holds now and what it defaults to.
// A key whose value the load could not apply is written back as the file held it, unless
// the user has changed it since.
std::vector<TMainForm::TSettingsKey> TMainForm::SettingsKeys()
{
    const auto integer = [](const std::optional<QString> &stored, int defaultValue) {
        return stored ? StrToIntDef(*stored, defaultValue) : defaultValue;
    };
    const auto boolean = [](const std::optional<QString> &stored, bool defaultValue) {
        return stored ? StrToBoolDef(*stored, defaultValue) : defaultValue;
    };
    const auto number = [this](const std::optional<QString> &stored) {
        return StrToFloat(stored.value_or(QStringLiteral("0")), FormatSettings);
    };
    const auto text = [](const std::optional<QString> &stored, const QString &defaultValue) {
        return stored.value_or(defaultValue);
    };
    const QString one = QStringLiteral("1");

    return {
        {QStringLiteral("Top"), IntToStr(DefaultTop()),
         [=, this](const auto &stored) { move(x(), integer(stored, DefaultTop())); },
         [this] {
             return IntToStr(pos().y());
         }},
        {QStringLiteral("Left"), IntToStr(DefaultLeft()),
         [=, this](const auto &stored) { move(integer(stored, DefaultLeft()), y()); },
         [this] {
             return IntToStr(pos().x());
         }},
        {QStringLiteral("OnTop"), BoolToStr(false),
         [=, this](const auto &stored) {
             SetOption(cbOnTop, boolean(stored, false), &TMainForm::cbOnTopClick);
         },
         [this] {
             return BoolToStr(cbOnTop->isChecked());
         }},
        {QStringLiteral("AutoExec"), BoolToStr(true),
         [=, this](const auto &stored) {
             SetOption(cbStartupExe, boolean(stored, true), &TMainForm::cbStartupExeClick);
         },
         [this] {
             return BoolToStr(cbStartupExe->isChecked());
         }},
        {QStringLiteral("StartMin"), BoolToStr(false),
         [=, this](const auto &stored) { SetOption(cbStartMin, boolean(stored, false), nullptr); },
         [this] {
             return BoolToStr(cbStartMin->isChecked());
         }},
        {QStringLiteral("UpMax"), one,
         [=, this](const auto &stored) {
             SetFigure(UploadMax, text(stored, one), &TMainForm::UploadMaxChange);
         },
         [this] {
             return UploadMax->text();
         }},
        {QStringLiteral("DownMax"), one,
         [=, this](const auto &stored) {
             SetFigure(DownloadMax, text(stored, one), &TMainForm::DownloadMaxChange);
         },
         [this] {
             return DownloadMax->text();
         }},
        {QStringLiteral("cmbUpValue"), IntToStr(1),
         [=, this](const auto &stored) { cmbUpload->setCurrentIndex(integer(stored, 1)); },
         [this] {
             return IntToStr(cmbUpload->currentIndex());
         }},
        {QStringLiteral("cmbDownValue"), IntToStr(1),
         [=, this](const auto &stored) { cmbDownload->setCurrentIndex(integer(stored, 1)); },
         [this] {
             return IntToStr(cmbDownload->currentIndex());
         }},
        {QStringLiteral("TotalDownload"), QStringLiteral("0"),
         [=, this](const auto &stored) { SavedDownloadTotal = number(stored); },
         [this] { return FloatToStr(SavedDownloadTotal, FormatSettings); }, true},
        {QStringLiteral("TotalUpload"), QStringLiteral("0"),
         [=, this](const auto &stored) { SavedUploadTotal = number(stored); },
         [this] { return FloatToStr(SavedUploadTotal, FormatSettings); }, true},
    };
}

QString TMainForm::SettingsFileName() const
{
    return AppPath + QStringLiteral("config.ini");
}

// Centred on the primary screen, each half divided on its own, as the classic desktop did it.
int TMainForm::DefaultTop() const
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    const int screenHeight = screen ? screen->geometry().height() : 0;
    return screenHeight / 2 - frameGeometry().height() / 2;
}

int TMainForm::DefaultLeft() const
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    const int screenWidth = screen ? screen->geometry().width() : 0;
    return screenWidth / 2 - frameGeometry().width() / 2;
}

// As a click would: the handler runs exactly when the state changes. It is called here
// rather than through the box's signal, so that its error ends the load.
void TMainForm::SetOption(QCheckBox *box, bool value, void (TMainForm::*handler)())
{
    if (box->isChecked() == value)
        return;
    {
        const QSignalBlocker blocker(box);
        box->setChecked(value);
    }
    if (handler)
        (this->*handler)();
}

// As typing would: the change handler runs exactly when the text differs.
void TMainForm::SetFigure(TKeyFilterEdit *edit, const QString &text, void (TMainForm::*handler)())
{
    if (edit->text() == text)
        return;
    {
        const QSignalBlocker blocker(edit);
        edit->setText(text);
    }
    (this->*handler)();
}

void TMainForm::LoadSettings()
{
    AppPath = SettingsFolder.isEmpty() ? ExecutablePath.left(ExecutablePath.lastIndexOf(u'/') + 1)
                                       : SettingsFolder;
    const TIniFile file(SettingsFileName());
    const std::vector<TSettingsKey> keys = SettingsKeys();
    Unapplied.clear();
    for (size_t i = 0; i < keys.size(); ++i) {
        const std::optional<QString> stored = file.ReadValue(General, keys[i].Name);
        try {
            keys[i].Apply(stored);
        } catch (...) {
            // What the file held for this key and every later one, and what the controls
            // show for them now, so that the close can tell the user's changes from the
            // values that were never applied.
            for (size_t j = i; j < keys.size(); ++j) {
                const std::optional<QString> held = file.ReadValue(General, keys[j].Name);
                Unapplied.push_back(
                    {keys[j].Name, held.value_or(keys[j].Default), keys[j].Current()});
            }
            throw;
        }
    }
}

void TMainForm::SaveSettings()
{
    TIniFile file(SettingsFileName());
    for (const TSettingsKey &key : SettingsKeys()) {
        QString value = key.Current();
        for (const TUnappliedKey &unapplied : Unapplied) {
            // A total that was never read must not be replaced by this run's alone.
            if (unapplied.Name == key.Name && (key.Total || value == unapplied.LeftAs))
                value = unapplied.Held;
        }
        file.WriteString(General, key.Name, value);
    }
    file.UpdateFile();
}

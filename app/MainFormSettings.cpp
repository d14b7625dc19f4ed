#include "app/MainFormUnit.h"

#include "controls/KeyFilterEdit.h"
#include "platform/IniFile.h"
#include "platform/NumberText.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGuiApplication>
#include <QScreen>
#include <QSignalBlocker>

#include <algorithm>
#include <exception>
#include <stdexcept>

namespace {

const QString General = QStringLiteral("General");

} // namespace

// Every key of the settings file, in the order in which the load reads them and the save
// writes them: how each is applied from the file, what it holds now and what it defaults to.
// A key whose value the load could not apply is left in the file as the file held it, unless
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
    constexpr bool OnItsOwn = true;
    const QString one = QStringLiteral("1");
    // A position that the file does not give is the centre, which needs the window's outer
    // size: the frame is known only once a window manager has put it around the window.
    const auto position = [](const std::optional<QString> &stored, int defaultValue, bool &centre) {
        const std::optional<int> read = stored ? TryStrToInt(*stored) : std::nullopt;
        centre = !read;
        return read.value_or(defaultValue);
    };

    return {
        {QStringLiteral("Top"), IntToStr(DefaultTop()),
         [=, this](const auto &stored) {
             move(x(), position(stored, DefaultTop(), CentreTopOnFrame));
         },
         [this] {
             return IntToStr(pos().y());
         }},
        {QStringLiteral("Left"), IntToStr(DefaultLeft()),
         [=, this](const auto &stored) {
             move(position(stored, DefaultLeft(), CentreLeftOnFrame), y());
         },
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
         [this] {
             return FloatToStr(DownloadTotalToStore(), FormatSettings);
         }},
        {QStringLiteral("TotalUpload"), QStringLiteral("0"),
         [=, this](const auto &stored) { SavedUploadTotal = number(stored); },
         [this] {
             return FloatToStr(UploadTotalToStore(), FormatSettings);
         }},
        // Seconds between the saves while the program runs; 0: only at a close.
        {QStringLiteral("SaveInterval"), IntToStr(DefaultSaveInterval),
         [=, this](const auto &stored) {
             const int seconds = integer(stored, DefaultSaveInterval);
             SaveInterval = seconds >= 0 ? seconds : DefaultSaveInterval;
         },
         [this] { return IntToStr(SaveInterval); }, OnItsOwn},
        // The day of the month on which a new quota period begins; 0: never.
        {QStringLiteral("QuotaPeriodDay"), IntToStr(0),
         [=, this](const auto &stored) {
             const int day = integer(stored, 0);
             QuotaPeriodDay = day >= 1 && day <= 31 ? day : 0;
         },
         [this] { return IntToStr(QuotaPeriodDay); }, OnItsOwn},
        // When the current quota period began, in local time, so that a start can tell that
        // one began while the program was not running.
        {QStringLiteral("QuotaPeriodStart"), QString(),
         [=, this](const auto &stored) {
             QuotaPeriodBegan = QDateTime::fromString(text(stored, QString()), Qt::ISODate);
         },
         [this] {
             return QuotaPeriodDay != 0 && QuotaPeriodBegan.isValid()
                 ? QuotaPeriodBegan.toString(Qt::ISODate)
                 : QString();
         },
         OnItsOwn},
        // Read as it stands: the endpoint starts at the end of the start, so that a value that
        // does not read as an address is reported there and stops nothing else. A control
        // character or a byte that is not UTF-8 is no address, and is refused here, so that the
        // file keeps that line byte for byte.
        {QStringLiteral("MetricsAddress"), QString(),
         [=, this](const auto &stored) {
             const QString value = text(stored, QString());
             for (const QChar c : value) {
                 if (c.category() == QChar::Other_Control || c == QChar::ReplacementCharacter)
                     throw std::runtime_error("MetricsAddress is not valid: it holds a control "
                                              "character or a byte that is not UTF-8");
             }
             MetricsAddress = value;
         },
         [this] { return MetricsAddress; }, OnItsOwn},
    };
}

QString TMainForm::SettingsFolderPath() const
{
    return SettingsFolder.isEmpty() ? ExecutablePath.left(ExecutablePath.lastIndexOf(u'/') + 1)
                                    : SettingsFolder;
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

// Once the frame is there, a default position is computed again with the outer size.
void TMainForm::CentreOnFrame()
{
    if (!CentreTopOnFrame && !CentreLeftOnFrame)
        return;
    if (frameGeometry().size() == size())
        return; // no frame yet, or none at all
    const QPoint at(CentreLeftOnFrame ? DefaultLeft() : x(), CentreTopOnFrame ? DefaultTop() : y());
    CentreTopOnFrame = CentreLeftOnFrame = false;
    move(at);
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
    AppPath = SettingsFolderPath();
    const TIniFile file(SettingsFileName());
    const std::vector<TSettingsKey> keys = SettingsKeys();
    Unapplied.clear();
    const auto keep = [&](const TSettingsKey &key) {
        Unapplied.push_back({key.Name, file.ReadValue(General, key.Name).has_value()});
    };
    // The first error ends the reading of the window's keys; the keys of their own are read
    // all the same. The first error is raised once every key has had its turn.
    std::exception_ptr firstError;
    bool stopped = false;
    for (const TSettingsKey &key : keys) {
        if (stopped && !key.OnItsOwn) {
            keep(key);
            continue;
        }
        try {
            key.Apply(file.ReadValue(General, key.Name));
        } catch (...) {
            // The key keeps what the file holds until the user changes it, and so does every
            // later key of the window's: the controls show their initial state, not the
            // user's choice.
            keep(key);
            if (!key.OnItsOwn)
                stopped = true;
            if (!firstError)
                firstError = std::current_exception();
        }
    }
    if (firstError)
        std::rethrow_exception(firstError);
}

void TMainForm::SaveSettings()
{
    StoreSettings(SettingsToStore());
}

std::vector<TMainForm::TStoredSetting> TMainForm::SettingsToStore()
{
    std::vector<TStoredSetting> values;
    for (const TSettingsKey &key : SettingsKeys()) {
        const auto unapplied
            = std::find_if(Unapplied.begin(), Unapplied.end(),
                           [&](const TUnappliedKey &each) { return each.Name == key.Name; });
        if (unapplied == Unapplied.end() || unapplied->ChangedByUser)
            values.push_back({key.Name, key.Current()});
        else if (!unapplied->InFile)
            values.push_back({key.Name, key.Default});
        else
            // The file keeps the line as it holds it, byte for byte: a value that the load
            // could not read (a stray carriage return) must never stop every later save.
            values.push_back({key.Name, std::nullopt});
    }
    return values;
}

void TMainForm::StoreSettings(const std::vector<TStoredSetting> &values)
{
    TIniFile file(SettingsFileName());
    for (const TStoredSetting &value : values) {
        if (value.Text)
            file.WriteString(General, value.Name, *value.Text);
    }
    file.UpdateFile();
}

void TMainForm::ConnectSettings()
{
    // What the user changes after a load that ended early is the user's, whatever value it
    // ends at; a change is known by the user's own action, not by comparing values.
    const auto option = [this](QCheckBox *box, const QString &key) {
        connect(box, &QCheckBox::clicked, this, [this, key] { MarkChangedByUser(key); });
    };
    option(cbOnTop, QStringLiteral("OnTop"));
    option(cbStartupExe, QStringLiteral("AutoExec"));
    option(cbStartMin, QStringLiteral("StartMin"));
    const auto figure = [this](QLineEdit *edit, const QString &key) {
        connect(edit, &QLineEdit::textEdited, this, [this, key] { MarkChangedByUser(key); });
    };
    figure(UploadMax, QStringLiteral("UpMax"));
    figure(DownloadMax, QStringLiteral("DownMax"));
    const auto unit = [this](QComboBox *list, const QString &key) {
        connect(list, &QComboBox::activated, this, [this, key] { MarkChangedByUser(key); });
    };
    unit(cmbUpload, QStringLiteral("cmbUpValue"));
    unit(cmbDownload, QStringLiteral("cmbDownValue"));
}

void TMainForm::MarkChangedByUser(const QString &key)
{
    for (TUnappliedKey &unapplied : Unapplied) {
        if (unapplied.Name == key)
            unapplied.ChangedByUser = true;
    }
}

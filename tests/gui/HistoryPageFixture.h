#pragma once

#include "pages/HistoryPage.h"
#include "pages/HistorySource.h"
#include "support/CapturedMessages.h"
#include "support/QtPrinters.h"

#include <QApplication>
#include <QFont>
#include <QTemporaryDir>
#include <QWidget>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

// A usage store that a test fills: rows per period kind and adapter (the empty name holds
// those of "all adapters"), an error line, or a failure to throw. It keeps every request.
class TFakeHistorySource : public THistorySource
{
public:
    struct TRequest
    {
        THistoryPeriod Period;
        std::optional<QString> Adapter;
        friend bool operator==(const TRequest &, const TRequest &) = default;
    };

    QStringList AdapterNames;
    std::map<std::pair<THistoryPeriod, QString>, std::vector<THistoryRow>> Data;
    QString ErrorText;
    const char *Throw = nullptr;
    std::vector<TRequest> Requests;

    std::vector<THistoryRow> &Of(THistoryPeriod period, const QString &adapter = QString())
    {
        return Data[{period, adapter}];
    }

    QStringList Adapters() override
    {
        if (Throw)
            throw std::runtime_error(Throw);
        return AdapterNames;
    }
    std::vector<THistoryRow> Rows(THistoryPeriod period,
                                  const std::optional<QString> &adapter) override
    {
        Requests.push_back({period, adapter});
        const auto found = Data.find({period, adapter.value_or(QString())});
        return found == Data.end() ? std::vector<THistoryRow>{} : found->second;
    }
    QString Error() override { return ErrorText; }
};

inline void PrintTo(const TFakeHistorySource::TRequest &request, std::ostream *out)
{
    *out << (request.Period == THistoryPeriod::Days ? "Days/" : "Months/")
         << (request.Adapter ? request.Adapter->toStdString() : std::string("(all)"));
}

// The main window's face, as it sets it on itself and so on every page.
inline QFont FormFont()
{
    QFont font = QApplication::font();
    font.setFamilies({QStringLiteral("Liberation Sans Narrow"),
                      QStringLiteral("DejaVu Sans Condensed"), font.family()});
    font.setPixelSize(11);
    return font;
}

// A History page on a host of the window's page size and face, with the error report
// captured and the export's file question answered by the test.
class HistoryPageTest
    : public ::testing::Test
    , protected TCapturedMessages
{
protected:
    void SetUp() override { CreatePage(); }
    void TearDown() override { Host.reset(); }

    void CreatePage()
    {
        Host.reset();
        Host = std::make_unique<QWidget>();
        Host->setFont(FormFont());
        Host->resize(474, 286);
        Page = new THistoryPage(THistoryPageServices{Source, Format,
                                                     [this](const QString &suggested) {
                                                         Suggested = suggested;
                                                         ++Asked;
                                                         return ExportAnswer;
                                                     }},
                                Host.get());
        Page->setGeometry(0, 0, 474, 286);
    }
    void Show()
    {
        Host->show();
        QApplication::processEvents();
    }

    TFakeHistorySource Source;
    TFormatSettings Format;
    QString ExportAnswer;
    QString Suggested;
    int Asked = 0;
    std::unique_ptr<QWidget> Host;
    THistoryPage *Page = nullptr;
};

#include "metrics/MetricsModuleLoader.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using namespace Qt::StringLiterals;
using testing::HasSubstr;

namespace {

std::string StartError(TMetricsService &endpoint, const QString &setting)
{
    try {
        endpoint.Start(setting);
    } catch (const std::runtime_error &error) {
        return error.what();
    }
    return {};
}

// The window's endpoint comes from the endpoint's module: it reads the setting, listens and
// stops there, and its errors reach the window as the endpoint's own.
TEST(MetricsModuleTest, TheEndpointOfTheModuleListensWhereTheSettingSays)
{
    const std::unique_ptr<TMetricsService> endpoint
        = LoadMetricsService(QStringLiteral(ORVALIS_TEST_METRICS_MODULE));
    ASSERT_NE(endpoint, nullptr);
    EXPECT_FALSE(endpoint->IsListening()) << "made stopped";
    EXPECT_THAT(StartError(*endpoint, u"localhost:9617"_s), HasSubstr("not a name"));
    EXPECT_FALSE(endpoint->IsListening());

    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 port = probe.serverPort();
    probe.close();
    EXPECT_EQ(StartError(*endpoint, u"127.0.0.1:"_s + QString::number(port)), "");
    EXPECT_TRUE(endpoint->IsListening());
    EXPECT_EQ(endpoint->Port(), port);
    EXPECT_EQ(StartError(*endpoint, u" "_s), "");
    EXPECT_FALSE(endpoint->IsListening()) << "an empty setting stops it";
}

// A module that is not there, not a library, or not the endpoint's of this version is refused
// with the reason, and nothing of it runs.
TEST(MetricsModuleTest, AModuleThatWillNotDoIsRefusedWithTheReason)
{
    QTemporaryDir folder;
    const QString missing = folder.filePath(u"orvalis-metrics.so"_s);
    const struct
    {
        QString File;
        std::string Said;
    } cases[] = {
        {missing, "none of " + missing.toStdString() + " is there"},
        // Another program's module, or one from before its version was declared.
        {QStringLiteral(ORVALIS_TEST_MODULE), " is of version unknown, not "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.File.toStdString());
        try {
            LoadMetricsService(c.File);
            ADD_FAILURE() << "loaded";
        } catch (const std::runtime_error &error) {
            EXPECT_THAT(error.what(),
                        testing::StartsWith("The metrics endpoint cannot be loaded: "));
            EXPECT_THAT(error.what(), HasSubstr(c.Said));
        }
    }
}

} // namespace

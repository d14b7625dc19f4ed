#include <QCoreApplication>
#include <gtest/gtest.h>

// For the tests of the layers without widgets: they must not need a display or Qt Gui.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// The reference for the program's idle cost: the least a Qt window that shows a changing
// value once a second can cost.
#include <QApplication>
#include <QLabel>
#include <QTimer>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QLabel label;
    label.setWindowTitle(QStringLiteral("Bare Qt window"));
    label.resize(492, 370);
    int seconds = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, &label,
                     [&] { label.setText(QString::number(++seconds)); });
    timer.start(1000);
    label.show();
    return QApplication::exec();
}

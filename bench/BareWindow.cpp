// The reference for the program's idle cost: the least a Qt window that shows a changing
// value once a second can cost.
//
// With --text, a second reference for the start: the same value in a label inside a layout,
// shown from the start, so that the window lays out a text with the system's fonts before it
// maps, as every window with text does. Without it, the label shows nothing until the first
// second, and the window maps before any font is read.
#include <QApplication>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

#include <cstring>
#include <memory>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    std::unique_ptr<QWidget> frame;
    QLabel label;
    QWidget *window = &label;
    int seconds = 0;
    if (argc > 1 && std::strcmp(argv[1], "--text") == 0) {
        frame = std::make_unique<QWidget>();
        label.setText(QString::number(seconds));
        (new QVBoxLayout(frame.get()))->addWidget(&label);
        window = frame.get();
    }
    window->setWindowTitle(QStringLiteral("Bare Qt window"));
    window->resize(492, 370);
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, &label,
                     [&] { label.setText(QString::number(++seconds)); });
    timer.start(1000);
    window->show();
    return QApplication::exec();
}

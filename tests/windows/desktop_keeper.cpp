// Keeps the Wine prefix's desktop up for the whole Windows suite. Started first, with its output going
// nowhere, it is the desktop's first user: the desktop's process, which inherits the output handles of
// the program that made it start, then holds no test's output. (CTest waits for the end of a test's
// output, which such a process held until it ended: minutes after the test, or the time-out.) No two
// tests race to start the desktop either. It ends when the run's Wine server does.
#include <QCoreApplication>

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    return app.exec(); // the event loop's window is what joins the desktop
}

/*
 * Starts the desktop program: a command line that can be answered directly returns its status
 * before any service is made; otherwise the host runs the application.
 */
#include "app/application.h"
#include "platform/gtk_application.h"
#include "platform/language.h"
#include "platform/start_marks.h"

int main(int argc, char** argv) {
    karvona::platform::startMark("main");
    karvona::platform::setUpLanguage();
    if (auto status = karvona::platform::answerCommandLine(argc, argv)) return *status;
    karvona::platform::startMark("command-line-read");
    karvona::platform::DesktopHost host;
    karvona::platform::startMark("services-made");
    karvona::Application application(host);
    return host.run(argc, argv, application);
}

#include "app/application.h"
#include "platform/gtk_application.h"
#include "platform/language.h"

int main(int argc, char** argv) {
    karvona::platform::setUpLanguage();
    if (auto status = karvona::platform::answerCommandLine(argc, argv)) return *status;
    karvona::platform::DesktopHost host;
    karvona::Application application(host);
    return host.run(argc, argv, application);
}

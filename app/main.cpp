#include "app/application.h"
#include "platform/gtk_application.h"

int main(int argc, char** argv) {
    if (auto status = karvona::platform::answerCommandLine(argc, argv)) return *status;
    karvona::platform::DesktopHost host;
    karvona::Application application(host);
    return host.run(argc, argv, application);
}

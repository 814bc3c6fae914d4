#include "platform/gtk_application.h"

int main(int argc, char** argv) { return karvona::platform::runApplication(argc, argv); }

#pragma once

namespace karvona::platform {

// The version of this build: the project's version, followed by the commit
// it was built from where the sources are a git checkout that is not exactly
// at that version's tag ("0.1.0 (git 1a2b3c4)"). Written at build time.
const char* buildVersion();

}  // namespace karvona::platform

// The program's version, as the banner, the help, the API and a pool's
// handshake give it.
#pragma once

constexpr const char* PROGRAM_VERSION = "1.1";

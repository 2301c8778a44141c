// Random ids that tell one run of the server apart from every other one, a restart of the
// same program included, wherever the database must know which process wrote something.
#pragma once

#include <string>

// 128 bits of the kernel's random generator as 32 lower-case hex digits; a new one each call.
std::string RandomId128();

// This process's incarnation: a RandomId128 drawn once, the same for the whole process.
const std::string& ProcessIncarnation();

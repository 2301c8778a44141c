// This process's incarnation: a random id drawn once at start. It tells this run of the
// server apart from every other one, a restart of the same program included, wherever the
// database must know which process wrote something.
#pragma once

#include <string>

// 32 lower-case hex digits (128 random bits); the same for the whole life of the process.
const std::string& ProcessIncarnation();

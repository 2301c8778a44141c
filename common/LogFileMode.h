// The permissions of a log file that the program creates.
#pragma once

// Read and write for the owner, read for its group: the logs hold terminal data and the
// terminals' addresses, which are no one else's business. logrotate creates the same.
inline constexpr int kLogFileMode = 0640;

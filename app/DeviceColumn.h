// The device list's columns, in the order the view shows them: the one numbering for the
// model, the window and the admin interface. Alias is the row's caption; the others are
// what the catalogue calls its sub-items 0 to 7.
#pragma once

enum class DeviceColumn : int {
    Alias,
    Id,
    Connect,       // "Pripojit": the terminal may connect
    OutOfService,  // "Odstaveno"
    Type,
    Connected,  // "-1" while a terminal is bound, "0" otherwise
    State,
    Info,
    Address,  // the peer's address, or the exception mark
    Count
};

// The port list of the settings tab: the ports of the system's services database with
// their service names.
#pragma once

#include <map>
#include <string>
#include <vector>

class ServicePorts {
public:
    // Reads the services database (getservent). Empty when it cannot be read.
    static ServicePorts FromSystem();

    // Adds one entry as the database lists it: a port and its names.
    void Add(int port, const std::vector<std::string>& names);

    // The ports in the database's order, a port equal to the one before it skipped.
    const std::vector<int>& Ports() const { return order_; }

    // "%d: names" with the names joined by commas, each name holding a space, a comma or a
    // double quote put in double quotes; "0: Any" for port 0; empty text for a port
    // without names.
    std::string DescribePort(int port) const;

private:
    std::vector<int> order_;
    std::map<int, std::vector<std::string>> names_;
};

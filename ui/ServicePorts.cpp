/*
 * Collects port numbers and service names from the system's database and turns a port into a line
 * of text. FromSystem feeds each database entry through Add, which merges the names per port, and
 * DescribePort later reads the merged names.
 */
#include "ui/ServicePorts.h"

#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>

ServicePorts ServicePorts::FromSystem() {
    ServicePorts ports;
    ::setservent(0);
    while (const servent* s = ::getservent()) {
        std::vector<std::string> names{s->s_name};
        for (char** alias = s->s_aliases; alias && *alias; ++alias) names.emplace_back(*alias);
        ports.Add(ntohs(std::uint16_t(s->s_port)), names);
    }
    ::endservent();
    return ports;
}

void ServicePorts::Add(int port, const std::vector<std::string>& names) {
    // Only an immediate repeat is dropped: 53, 53, 80, 53 gives 53, 80, 53, while names_ holds one
    // merged entry for 53.
    if (order_.empty() || order_.back() != port) order_.push_back(port);
    auto& known = names_[port];
    for (const auto& n : names)
        if (std::find(known.begin(), known.end(), n) == known.end()) known.push_back(n);
}

std::string ServicePorts::DescribePort(int port) const {
    if (port == 0) return "0: Any";
    const auto it = names_.find(port);
    if (it == names_.end() || it->second.empty()) return "";
    std::string text = std::to_string(port) + ": ";
    for (std::size_t i = 0; i < it->second.size(); ++i) {
        const std::string& name = it->second[i];
        if (i) text += ",";
        if (name.find_first_of(" ,\"") != std::string::npos)
            text += "\"" + name + "\"";
        else
            text += name;
    }
    return text;
}

#pragma once
// Reads and writes keyring items past the application's store, for the secret-store tests. Built apart from the
// test program, so that the D-Bus library's compile flags stay out of it.
#include <map>
#include <string>
#include <vector>

namespace brevantix::testing {

struct KeyringItem {
    std::string Label;
    std::map<std::string, std::string> Attributes;
    std::string Secret;
    std::string ObjectPath;  // names the collection that holds the item
};

// Every item whose attributes include `attributes`.
std::vector<KeyringItem> FindKeyringItems(const std::map<std::string, std::string>& attributes);

// Stores `secret` as the text of the item of that schema with the attributes "app" and "service".
void StoreKeyringText(const std::string& schema, const std::string& app, const std::string& service,
                      const std::string& secret);

}  // namespace brevantix::testing

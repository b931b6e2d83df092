// Managed state: at most one value per type for the whole run, shared by reference.
//
// Registering a type that is already present keeps the first value and drops the new one.
// Lookups may find nothing; every caller decides what that means for it. Any thread may register
// and look up.
#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace kelvo::shell {

class ManagedState {
public:
    // Registers `value` under T. Returns false, and drops `value`, when T is already registered
    // (or `value` is empty).
    template <typename T>
    bool manage(std::shared_ptr<T> value) {
        return put_erased(typeid(T), std::static_pointer_cast<void>(std::move(value)));
    }

    // The value registered under T, or nullptr.
    template <typename T>
    std::shared_ptr<T> get() const {
        return std::static_pointer_cast<T>(find_erased(typeid(T)));
    }

    // The same by type index, for callers that have erased the type.
    bool put_erased(std::type_index type, std::shared_ptr<void> value);
    std::shared_ptr<void> find_erased(std::type_index type) const;

    // Drops every value (the end of the run).
    void clear();

private:
    mutable std::mutex m_mutex;
    std::unordered_map<std::type_index, std::shared_ptr<void>> m_values;
};

}  // namespace kelvo::shell

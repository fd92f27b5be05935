#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace ko {

// An owning pointer that copies what it owns: a child model, detector,
// preprocessor, bandit or metric held by its parent, or a node of a tree that
// copies itself. It is a std::unique_ptr in every other respect: it moves,
// resets and releases as one, is stored exactly as one (a presence byte, then
// the pointee) and compares by pointee as a stored unique_ptr member does. A
// class whose members are all values or of this kind needs no copy code of
// its own: its defaulted copy is deep.
//
// The copy is the pointee's clone() where it has one (a polymorphic object:
// the copy is of its concrete class, whatever clone() returns, a raw or an
// owning pointer), and its copy constructor otherwise.
template <class T>
class Owned : public std::unique_ptr<T> {
public:
    using std::unique_ptr<T>::unique_ptr;
    Owned() noexcept = default;
    // (One of a derived class comes through the inherited constructors.)
    Owned(std::unique_ptr<T>&& p) noexcept : std::unique_ptr<T>(std::move(p)) {}
    Owned(const Owned& other) : std::unique_ptr<T>(copy_of(other.get())) {}
    Owned(Owned&&) noexcept = default;
    Owned& operator=(const Owned& other) {
        if (this != &other) std::unique_ptr<T>::operator=(copy_of(other.get()));
        return *this;
    }
    Owned& operator=(Owned&&) noexcept = default;
    template <class U>
        requires std::is_convertible_v<U*, T*>
    Owned& operator=(std::unique_ptr<U>&& p) noexcept {
        std::unique_ptr<T>::operator=(std::move(p));
        return *this;
    }
    Owned& operator=(std::nullptr_t) noexcept {
        this->reset();
        return *this;
    }

private:
    static std::unique_ptr<T> copy_of(T* from) {
        if (from == nullptr) return nullptr;
        if constexpr (requires { from->clone(); }) {
            auto copy = from->clone();
            if constexpr (std::is_pointer_v<decltype(copy)>)
                return std::unique_ptr<T>(copy);
            else
                return std::unique_ptr<T>(std::move(copy));
        } else {
            return std::make_unique<T>(*from);
        }
    }
};

}  // namespace ko

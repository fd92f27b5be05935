#pragma once

// The base a concrete persisted class derives from, between itself and its
// hierarchy's base `Base` (or a class below it): it derives from the class's
// member list what every class would otherwise write again (copying,
// writing, comparing and the checked entry points). Each hierarchy gives its
// own form, next to its base class, as a specialisation on the hierarchy's
// root `Root`.
//
//     class MStream : public ko::Persisted<MStream, Model> { ... };
//     class HoeffdingTreeClassifier : public ko::Persisted<HoeffdingTreeClassifier, HoeffdingTreeBase> { ... };
namespace ko {

template <class Derived, class Base, class Root = typename Base::persist_base_type>
class Persisted;

}  // namespace ko

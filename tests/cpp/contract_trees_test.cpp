// The contract checks (contract.hpp) over the Hoeffding trees, the stochastic gradient trees and the Mondrian forests.

#include "contract.hpp"

#include "algorithms/amf/amf.hpp"
#include "algorithms/hoeffding_tree/hoeffding_tree.hpp"
#include "algorithms/hoeffding_tree/hoeffding_tree_regressor.hpp"
#include "algorithms/stochastic_gradient_tree/stochastic_gradient_tree.hpp"

namespace ko::testing {

// The variant number ties the parts together: it picks the class count, the split method and the
// changes made to the shared stream. A new entry in variants needs a look at classes, make and
// record.
template <>
struct Sample<HoeffdingTreeClassifier> {
    static constexpr std::string_view name = "HoeffdingTreeClassifier";
    static constexpr const char* variants[] = {"gini",
                                               "info_gain",
                                               "hellinger",
                                               "info_gain over 3 classes",
                                               "gini over huge and infinite values",
                                               "info_gain over 300 classes, labels far apart"};
    // Labels run from 0 to this count less one, so the streams below must stay under it: variant 5
    // reaches 195 of 300.
    static int32_t classes(std::size_t variant) { return variant == 3 ? 3 : variant == 5 ? 300 : 2; }
    static std::unique_ptr<HoeffdingTreeClassifier> make(std::size_t variant) {
        // Variants 0 and 4 use gini, 2 uses hellinger, and 1, 3 and 5 fall through to info_gain.
        const char* method = variant == 0 || variant == 4 ? "gini" : variant == 2 ? "hellinger" : "info_gain";
        return std::make_unique<HoeffdingTreeClassifier>(0.5f, 1.0f, 10, 2, 2, classes(variant), "mc", method);
    }
    static input_data record(std::size_t variant, std::size_t i) {
        // A copy, because the stream is one shared constant and the variants edit their records.
        // The index wraps after 700 records, which is exactly warm_up plus follow_up.
        input_data r = samples::mixed_stream()[i % samples::mixed_stream().size()];
        // The stream has only labels 0 and 1; relabelling every seventh record brings in the third
        // class.
        if (variant == 3 && i % 7 == 0) r.label = 2.0f;
        if (variant == 4) {
            // The second field holds values whose midpoints overflow, and infinities.
            static constexpr float kValues[] = {3e38f, -INFINITY, 2.5e38f, INFINITY, -3e38f, 3.4e38f};
            // As 7 leaves 1 modulo 6, the index is (i + label) % 6, which ties the value to the
            // label. Record 1 with label 1 takes entry 2, 2.5e38. Adding 3e38 and 3.4e38 for a
            // midpoint exceeds the largest float, and adding the two infinities gives NaN.
            r.numeric[1] = kValues[(i * 7 + static_cast<std::size_t>(r.label)) % 6];
        }
        // Only six of the 300 classes ever occur, with wide gaps between them.
        if (variant == 5) r.label += static_cast<float>(97 * (i % 3));  // labels 0, 1, 97, 98, 194, 195
        return r;
    }
    // Long enough for the tree to grow a numeric split below the root, which bad_states needs to
    // find.
    static constexpr std::size_t warm_up = 400;
    static constexpr std::size_t follow_up = 300;
    // Wrong shapes must be refused by learning and prediction alike. The entries ending in false
    // have a bad label only, and they are checked through learning alone.
    static std::vector<Refusal> refused(std::size_t variant) {
        // The local variable hides the function of the same name, hence the qualified call. Its
        // value is itself the first label out of range, 2 for two classes.
        const auto classes = static_cast<float>(Sample::classes(variant));
        return {
            {"one of two numeric values", samples::labelled({0.1f}, {0, 0}, 0.0f)},
            {"one of two categorical values", samples::labelled({0.1f, 0.2f}, {1}, 0.0f)},
            {"no categorical value", samples::labelled({0.1f, 0.2f}, {}, 0.0f)},
            {"a label one past the classes", samples::labelled({0.1f, 0.2f}, {0, 0}, classes), false},
            {"a negative label", samples::labelled({0.1f, 0.2f}, {0, 0}, -1.0f), false},
            {"a NaN label", samples::labelled({0.1f, 0.2f}, {0, 0}, std::nanf("")), false},
            {"an infinite label", samples::labelled({0.1f, 0.2f}, {0, 0}, INFINITY), false},
        };
    }
    static std::vector<BadState<HoeffdingTreeClassifier>> bad_states() {
        return {
            {"an unknown split method",
             [](HoeffdingTreeClassifier& t) {
                 // Close to a real name on purpose: the methods used above are gini, info_gain and
                 // hellinger.
                 t.split_method = "gain";
                 return t.serialize();
             }},
            {"a numeric split with one child",
             [](HoeffdingTreeClassifier& t) {
                 // The root splits on a category; find a numeric split below it.
                 for (auto& child : t.children)
                     if (!child.children.empty() && !child.split.is_categorical) {
                         // Only the first match is damaged. If no child of the root were a numeric
                         // split, the state would be saved intact and loading would have nothing
                         // to refuse.
                         child.children.pop_back();
                         break;
                     }
                 return t.serialize();
             }},
        };
    }
};

namespace samples {

// The mixed stream with real labels: a level per category, a step in the
// first value for category 1, and a little of the second value as noise.
inline input_data regression_record(std::size_t i) {
    // A copy again, so that the new label does not reach the classifiers that share the stream.
    input_data r = mixed_stream()[i % mixed_stream().size()];
    const int64_t c = r.categ[0];
    const float level = c == 0 ? 0.5f : c == 2 ? 3.0f : (r.numeric[0] > 0.5f ? 2.0f : -1.0f);
    // The second value adds at most 0.25, while neighbouring levels lie at least 1 apart, so the
    // levels stay distinct. Category 1 with values {0.6, 0.4} gives 2 + 0.1 = 2.1.
    r.label = level + 0.25f * r.numeric[1];
    return r;
}

}  // namespace samples

// Follows the classifier's sample, but with real labels: there is no class count, and the stream
// is the same for both variants.
template <>
struct Sample<HoeffdingTreeRegressor> {
    static constexpr std::string_view name = "HoeffdingTreeRegressor";
    static constexpr const char* variants[] = {"delta 0.5, grace 10", "delta 0.01, tau 1, grace 25"};
    static std::unique_ptr<HoeffdingTreeRegressor> make(std::size_t variant) {
        // Both variants keep the widths 2 and 2 of the stream; delta, the second setting and the
        // grace period change together.
        if (variant == 0) return std::make_unique<HoeffdingTreeRegressor>(0.5f, 0.05f, 10, 2, 2, "mean");
        return std::make_unique<HoeffdingTreeRegressor>(0.01f, 1.0f, 25, 2, 2, "mean");
    }
    static input_data record(std::size_t, std::size_t i) { return samples::regression_record(i); }
    static constexpr std::size_t warm_up = 400;
    static constexpr std::size_t follow_up = 300;
    // Negative labels are not listed, as the stream itself contains them. The last label is 2^48,
    // finite but twice the limit, so a test for finite values alone would let it through.
    static std::vector<Refusal> refused(std::size_t) {
        return {
            {"one of two numeric values", samples::labelled({0.1f}, {0, 0}, 1.0f)},
            {"one of two categorical values", samples::labelled({0.1f, 0.2f}, {1}, 1.0f)},
            {"a NaN label", samples::labelled({0.1f, 0.2f}, {0, 0}, std::nanf("")), false},
            {"an infinite label", samples::labelled({0.1f, 0.2f}, {0, 0}, -INFINITY), false},
            {"a label beyond 2^47", samples::labelled({0.1f, 0.2f}, {0, 0}, 0x1p48f), false},
        };
    }
    static std::vector<BadState<HoeffdingTreeRegressor>> bad_states() {
        return {
            {"a numeric split with one child",
             [](HoeffdingTreeRegressor& t) {
                 for (auto& child : t.children)
                     if (!child.children.empty() && !child.split.is_categorical) {
                         // Children are held by value here, so this removes the node with all that
                         // hangs below it.
                         child.children.pop_back();
                         break;
                     }
                 return t.serialize();
             }},
            {"a categorical split that names a missing child",
             [](HoeffdingTreeRegressor& t) {
                 // The stream's categories are 0 to 2, so key 99 adds an entry and leaves the real
                 // ones alone. The child count is one past the last index: with three children,
                 // valid indices end at 2 and this stores 3.
                 t.categ_split_to_child[99] = static_cast<int64_t>(t.children.size());
                 return t.serialize();
             }},
            {"statistics of fewer fields than the counts",
             [](HoeffdingTreeRegressor& t) {
                 // Drops the statistics of one of the two numeric fields and leaves the counts as
                 // they were, so that only the two lengths disagree.
                 t.numeric_stats.pop_back();
                 return t.serialize();
             }},
        };
    }
};

namespace samples {

// Both stochastic gradient trees learn two numeric and two categorical fields.
template <class Tree>
struct GradientTree {
    static constexpr const char* variants[] = {"delta 0.5, grace 10, lambda 0.1", "delta 0.9, grace 1, gamma 0.5"};
    // After the widths come delta, grace, lambda and gamma. Variant 0 sets lambda to 0.1 with
    // gamma 0, variant 1 sets gamma to 0.5 with lambda 0, so each penalty is tried alone.
    static std::unique_ptr<Tree> make(std::size_t variant) {
        if (variant == 0) return std::make_unique<Tree>(2, 2, 0.5f, 10, 0.1f, 0.0f, std::vector<int32_t>{}, 0.0f, true);
        return std::make_unique<Tree>(2, 2, 0.9f, 1, 0.0f, 0.5f, std::vector<int32_t>{}, 0.0f, true);
    }
    static constexpr std::size_t warm_up = 400;
    static constexpr std::size_t follow_up = 300;
    // These edits rely on a root that has split during the warm-up; the classes that derive from
    // this struct supply the stream that makes it do so.
    static std::vector<BadState<Tree>> bad_states() {
        return {
            {"a numeric split with one child",
             [](Tree& t) {
                 // The first numeric split node, searched breadth first.
                 std::vector<Tree*> pending{&t};
                 // An index and not an iterator, because the body appends to pending and a
                 // reallocation would invalidate iterators. The list holds plain pointers; the
                 // tree keeps ownership of its nodes.
                 for (std::size_t i = 0; i < pending.size(); ++i) {
                     Tree* n = pending[i];
                     if (!n->children.empty() && !n->split.is_categorical) {
                         // The search ends with this one edit, so the rest of the tree stays
                         // valid.
                         n->children.pop_back();
                         break;
                     }
                     for (auto& c : n->children) pending.push_back(c.get());
                 }
                 return t.serialize();
             }},
            {"a missing child",
             [](Tree& t) {
                 // Leaves an empty pointer in place, so the number of children is unchanged,
                 // unlike in the state above. The root must have children, since back() on an
                 // empty vector is undefined.
                 t.children.back().reset();
                 return t.serialize();
             }},
            {"a NaN value among the numeric statistics",
             [](Tree& t) {
                 // An ordered map takes a NaN key only when it is empty.
                 t.numeric_stats[1].clear();
                 // NaN compares false with each key, so the map would take it as equivalent to one
                 // already there, and operator[] would return that entry and not add a new one.
                 t.numeric_stats[1][std::nanf("")] = GradHessStats{};
                 return t.serialize();
             }},
        };
    }
};

}  // namespace samples

// Settings, lengths and bad states come from GradientTree; only the name, the records and the
// refusals, which depend on the kind of label, are given here.
template <>
struct Sample<SGTClassifier> : samples::GradientTree<SGTClassifier> {
    static constexpr std::string_view name = "SGTClassifier";
    static input_data record(std::size_t, std::size_t i) {
        return samples::mixed_stream()[i % samples::mixed_stream().size()];
    }
    // There are two classes, so 2 is the first label out of range. The value -3.4e38 is still a
    // finite float, so it tests the limit on size, about 1.8e19, and on the negative side.
    static std::vector<Refusal> refused(std::size_t) {
        return {
            {"one of two numeric values", samples::labelled({0.1f}, {0, 0}, 0.0f)},
            {"one of two categorical values", samples::labelled({0.1f, 0.2f}, {1}, 0.0f)},
            {"a label one past the classes", samples::labelled({0.1f, 0.2f}, {0, 0}, 2.0f), false},
            {"a negative label", samples::labelled({0.1f, 0.2f}, {0, 0}, -1.0f), false},
            {"a NaN label", samples::labelled({0.1f, 0.2f}, {0, 0}, std::nanf("")), false},
            {"an infinite label", samples::labelled({0.1f, 0.2f}, {0, 0}, INFINITY), false},
            {"a value beyond 2^64", samples::labelled({-3.4e38f, 0.2f}, {0, 0}, 0.0f), false},
        };
    }
};

// Shares GradientTree with the classifier and takes the labels of regression_record, so both
// gradient trees see the same fields.
template <>
struct Sample<SGTRegressor> : samples::GradientTree<SGTRegressor> {
    static constexpr std::string_view name = "SGTRegressor";
    static input_data record(std::size_t, std::size_t i) { return samples::regression_record(i); }
    // The oversized value sits in the second field here and in the first one for the classifier.
    // As with the Hoeffding regressor, 2^48 is a finite label beyond the limit.
    static std::vector<Refusal> refused(std::size_t) {
        return {
            {"one of two numeric values", samples::labelled({0.1f}, {0, 0}, 1.0f)},
            {"one of two categorical values", samples::labelled({0.1f, 0.2f}, {1}, 1.0f)},
            {"a NaN label", samples::labelled({0.1f, 0.2f}, {0, 0}, std::nanf("")), false},
            {"an infinite label", samples::labelled({0.1f, 0.2f}, {0, 0}, INFINITY), false},
            {"a value beyond 2^64", samples::labelled({0.1f, 3.4e38f}, {0, 0}, 1.0f), false},
            {"a label beyond 2^47", samples::labelled({0.1f, 0.2f}, {0, 0}, 0x1p48f), false},
        };
    }
};


namespace samples {

// Stored states both forests refuse; `Forest` is either.
template <class Forest>
std::vector<BadState<Forest>> forest_bad_states() {
    // The root of the first tree, a branch once the sample's warm-up is learned.
    const auto branch = [](Forest& f) -> auto& { return *f.trees[0]->root; };
    // The edits need at least two trees and a root that has split; variant 0 of both forests has
    // three trees. branch returns a reference, so the edits reach the forest itself, and the
    // lambdas hold it by copy because they outlive this function.
    return {
        {"fewer trees than n_estimators",
         [](Forest& f) {
             // Two trees remain while the stored settings still ask for three.
             f.trees.pop_back();
             return f.serialize();
         }},
        {"a missing tree",
         [](Forest& f) {
             // The slot stays, so the tree count still agrees with the settings and only the empty
             // pointer is wrong.
             f.trees[1].reset();
             return f.serialize();
         }},
        {"a branch with one child",
         [branch](Forest& f) {
             branch(f).children[1].reset();
             return f.serialize();
         }},
        {"a leaf with children",
         [branch](Forest& f) {
             // Both children stay attached, so the flag contradicts the structure.
             branch(f).is_leaf = true;
             return f.serialize();
         }},
        {"a split on a feature beyond the width",
         [branch](Forest& f) {
             // Records have three values, so features run from 0 to 2 and 3 is the first one out
             // of range.
             branch(f).split_info.feature = 3;
             return f.serialize();
         }},
        {"a box of another width",
         [branch](Forest& f) {
             // Only the first child's box is shortened; the root and the other child keep theirs.
             branch(f).children[0]->range.pop_back();
             return f.serialize();
         }},
    };
}

}  // namespace samples

// A loaded forest restarts its engine at the standard seed, so it grows
// differently from the forest it was saved from.
template <>
struct Sample<AMFClassifier> {
    static constexpr std::string_view name = "AMFClassifier";
    static constexpr const char* variants[] = {"3 trees, aggregation, dirichlet 0.5",
                                               "2 trees, 3 classes, leaf predictions, pure nodes split"};
    // The first three arguments are the record width, the class count and the number of trees: 3,
    // 2, 3 and then 3, 3, 2.
    static std::unique_ptr<AMFClassifier> make(std::size_t variant) {
        if (variant == 0) return std::make_unique<AMFClassifier>(3, 2, 3, 1.0f, true, 0.5f, false, 11);
        return std::make_unique<AMFClassifier>(3, 3, 2, 0.5f, false, 0.1f, true, 12);
    }
    // The class count must agree with make and refused. Record 2 has a = 0.79 and b = 0.62, which
    // makes it class 1 of two but class 2 of three.
    static input_data record(std::size_t variant, std::size_t i) {
        return samples::forest_record(i, variant == 0 ? 2 : 3, false);
    }
    static constexpr std::size_t warm_up = 150;
    static constexpr std::size_t follow_up = 60;
    static constexpr const char* skip_goes_on_after_load = "a loaded forest restarts its engine at seed 5489";
    static std::vector<Refusal> refused(std::size_t variant) {
        const float classes = variant == 0 ? 2.0f : 3.0f;
        return {
            {"two of three numeric values", samples::labelled({0.1f, 0.2f}, {}, 0.0f)},
            {"a label one past the classes", samples::labelled({0.1f, 0.2f, 0.3f}, {}, classes), false},
            {"a label of -1", samples::labelled({0.1f, 0.2f, 0.3f}, {}, -1.0f), false},
            {"a NaN label", samples::labelled({0.1f, 0.2f, 0.3f}, {}, std::nanf("")), false},
            {"an infinite label", samples::labelled({0.1f, 0.2f, 0.3f}, {}, -INFINITY), false},
        };
    }
    // The shared forest states come first, then those that need class counts or smoothing, which
    // the regressor's list does without.
    static std::vector<BadState<AMFClassifier>> bad_states() {
        auto out = samples::forest_bad_states<AMFClassifier>();
        out.push_back({"class counts of another length", [](AMFClassifier& f) {
                           // Variant 0 has two classes, so the root now holds three counts.
                           f.trees[0]->root->counts.push_back(0);
                           return f.serialize();
                       }});
        out.push_back({"no smoothing", [](AMFClassifier& f) {
                           f.opts.dirichlet = 0.0f;
                           return f.serialize();
                       }});
        out.push_back({"one class", [](AMFClassifier& f) {
                           f.opts.n_classes = 1;
                           // The counts of each node are cut to one as well, so their length
                           // agrees with n_classes. What is left to refuse is the single class
                           // itself, not a mismatch as in the state with the extra count.
                           for (auto& tree : f.trees)
                               ko::persist::for_each_node(*tree->root, [](auto& n) { n.counts.resize(1); });
                           return f.serialize();
                       }});
        return out;
    }
};


// Differs from the classifier's sample in its real labels; its records keep the width of 3 that
// forest_bad_states counts on.
template <>
struct Sample<AMFRegressor> {
    static constexpr std::string_view name = "AMFRegressor";
    static constexpr const char* variants[] = {"3 trees, aggregation", "2 trees, leaf predictions"};
    static std::unique_ptr<AMFRegressor> make(std::size_t variant) {
        if (variant == 0) return std::make_unique<AMFRegressor>(3, 3, 1.0f, true, 0.5f, 21);
        return std::make_unique<AMFRegressor>(3, 2, 0.5f, false, 0.0f, 22);
    }
    // The 0 is unused, since regression labels do not look at the class count. Record 1 has a =
    // 0.42 and b = 0.91, so its label is 0.84 - 0.91 + 0.013, about -0.057.
    static input_data record(std::size_t, std::size_t i) { return samples::forest_record(i, 0, true); }
    static constexpr std::size_t warm_up = 150;
    static constexpr std::size_t follow_up = 60;
    static constexpr const char* skip_goes_on_after_load = "a loaded forest restarts its engine at seed 5489";
    // The label 0.5 is an ordinary one, so the missing third value is the only ground for refusal.
    static std::vector<Refusal> refused(std::size_t) {
        return {
            {"two of three numeric values", samples::labelled({0.1f, 0.2f}, {}, 0.5f)},
        };
    }
    static std::vector<BadState<AMFRegressor>> bad_states() { return samples::forest_bad_states<AMFRegressor>(); }
};

namespace {

// All six samples must be declared above this line. The two gradient trees qualify through the
// members they inherit from GradientTree.
KO_CONTRACT_CLASSES(Model, HoeffdingTreeClassifier, HoeffdingTreeRegressor, AMFClassifier, AMFRegressor, SGTClassifier, SGTRegressor);

}  // namespace
}  // namespace ko::testing

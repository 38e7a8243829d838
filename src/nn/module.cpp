/*
 * Keeps a tree of modules, each owning named parameters and named child slots, and addresses them
 * by dotted paths. Layers hold Param handles, which read through their owner, so a value replaced
 * by update, setParameter or setDtype is seen at the next use. The listing methods walk the tree
 * depth first with a growing prefix. update and updateModules check their whole input before
 * changing anything, so an error thrown by those checks leaves the tree as it was.
 */
#include "nn/module.h"

#include <algorithm>
#include <map>
#include <sstream>

namespace moravel::nn {
namespace {

// The root has an empty prefix, so its own names get no leading dot.
std::string joinPath(const std::string& prefix, const std::string& name) {
    return prefix.empty() ? name : prefix + "." + name;
}

// module() and updateModules split paths at dots, so a name containing one could not be found
// again.
void checkSegment(const std::string& name, const char* what) {
    if (name.empty() || name.find('.') != std::string::npos)
        throw std::invalid_argument(std::string("Module: bad ") + what + " name '" + name + "'");
}

bool isFloating(mx::Dtype dtype) {
    return mx::issubdtype(dtype, mx::floating);
}

}  // namespace

// Carries the kind and the key apart from the text, so callers need not parse the message.
UpdateError::UpdateError(Kind kind, std::string key, std::string message)
    : std::runtime_error(std::move(message)), kind_(kind), key_(std::move(key)) {}

// Looks the value up by index at each use, so the handle survives growth of the vector, though a
// reference taken from it may not. The owner must stay alive at the same address.
const mx::array& Param::operator*() const {
    return owner_->parameters_[index_].value;
}

std::string shapeText(const mx::Shape& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

std::string dtypeText(mx::Dtype dtype) {
    std::ostringstream out;
    out << dtype;
    return out.str();
}

// Parameters and children share one set of names within a module. The returned handle stores the
// position, so existing entries must not be reordered or removed.
Param Module::addParameter(std::string name, mx::array value) {
    checkSegment(name, "parameter");
    for (const auto& p : parameters_)
        if (p.name == name) throw std::invalid_argument("Module: parameter '" + name + "' exists");
    for (const auto& c : children_)
        if (c.name == name) throw std::invalid_argument("Module: '" + name + "' names a child");
    parameters_.push_back({std::move(name), std::move(value)});
    return Param(this, parameters_.size() - 1);
}

void Module::setParameter(const Param& param, mx::array value) {
    // Another module's index would select an unrelated parameter here, or none.
    if (param.owner_ != this)
        throw std::invalid_argument("Module::setParameter: not this module's parameter");
    parameters_[param.index_].value = std::move(value);
}

// Stores the accepts test with the slot; it is not applied to this first module, only to
// replacements offered through updateModules.
std::size_t Module::addChildSlot(std::string name, ModulePtr module, bool (*accepts)(const Module&)) {
    checkSegment(name, "child");
    if (!module) throw std::invalid_argument("Module: child '" + name + "' is empty");
    for (const auto& c : children_)
        if (c.name == name) throw std::invalid_argument("Module: child '" + name + "' exists");
    for (const auto& p : parameters_)
        if (p.name == name) throw std::invalid_argument("Module: '" + name + "' names a parameter");
    // The child takes on the mode now; later changes reach it through train().
    module->train(training_);
    children_.push_back({std::move(name), std::move(module), accepts});
    return children_.size() - 1;
}

// Own parameters come first, then those of the children, both in the order they were added.
void Module::collectParameters(const std::string& prefix,
                               std::vector<std::pair<std::string, mx::array>>& out) const {
    for (const auto& p : parameters_) out.emplace_back(joinPath(prefix, p.name), p.value);
    for (const auto& c : children_) c.module->collectParameters(joinPath(prefix, c.name), out);
}

std::vector<std::pair<std::string, mx::array>> Module::parameters() const {
    std::vector<std::pair<std::string, mx::array>> out;
    collectParameters("", out);
    return out;
}

// Searches this module only, not its children, and returns null when the name is absent. The
// pointer is good until another parameter is added.
const mx::array* Module::parameter(std::string_view name) const {
    for (const auto& p : parameters_)
        if (p.name == name) return &p.value;
    return nullptr;
}

std::vector<std::pair<std::string, ModulePtr>> Module::children() const {
    std::vector<std::pair<std::string, ModulePtr>> out;
    for (const auto& c : children_) out.emplace_back(c.name, c.module);
    return out;
}

// With leavesOnly a module that has children is left out of the list but still descended into. The
// module the walk starts from is not listed.
void Module::collectModules(const std::string& prefix, bool leavesOnly,
                            std::vector<std::pair<std::string, ModulePtr>>& out) const {
    for (const auto& c : children_) {
        const std::string path = joinPath(prefix, c.name);
        if (!leavesOnly || c.module->children_.empty()) out.emplace_back(path, c.module);
        c.module->collectModules(path, leavesOnly, out);
    }
}

std::vector<std::pair<std::string, ModulePtr>> Module::namedModules() const {
    std::vector<std::pair<std::string, ModulePtr>> out;
    collectModules("", false, out);
    return out;
}

std::vector<std::pair<std::string, ModulePtr>> Module::leafModules() const {
    std::vector<std::pair<std::string, ModulePtr>> out;
    collectModules("", true, out);
    return out;
}

// Takes one segment per round: "encoder.3.norm" needs three lookups. An empty path gives null
// rather than this module, and so does "encoder.", because no child has an empty name.
ModulePtr Module::module(std::string_view path) const {
    if (path.empty()) return nullptr;
    const Module* current = this;
    ModulePtr found;
    while (true) {
        const std::size_t dot = path.find('.');
        const std::string_view segment = path.substr(0, dot);
        found = nullptr;
        for (const auto& c : current->children_)
            if (c.name == segment) found = c.module;
        if (!found) return nullptr;
        if (dot == std::string_view::npos) return found;
        path.remove_prefix(dot + 1);
        current = found.get();
    }
}

// Needs exactly one weight per parameter in the tree. Unused keys are reported first, then the
// first parameter in key order whose weight is missing or differs in shape or kind of type.
void Module::update(const WeightMap& weights) {
    struct Target {
        Module* owner;
        std::size_t index;
    };
    // Key order makes the reported key the same from run to run.
    std::map<std::string, Target> targets;
    // An explicit stack replaces recursion; the order of visits does not matter because the map
    // sorts the keys.
    std::vector<std::pair<const Module*, std::string>> stack{{this, ""}};
    while (!stack.empty()) {
        auto [module, prefix] = stack.back();
        stack.pop_back();
        auto* owner = const_cast<Module*>(module);
        for (std::size_t i = 0; i < owner->parameters_.size(); ++i)
            targets.emplace(joinPath(prefix, owner->parameters_[i].name), Target{owner, i});
        for (const auto& c : owner->children_) stack.emplace_back(c.module.get(), joinPath(prefix, c.name));
    }

    std::vector<std::string> unused;
    for (const auto& [key, value] : weights)
        if (!targets.count(key)) unused.push_back(key);
    if (!unused.empty()) {
        // Unused keys c, a and b are reported as 'a' "(and 2 more unused keys)", whatever order
        // the weights come in.
        std::sort(unused.begin(), unused.end());
        std::string message = "weight '" + unused.front() + "' names no parameter";
        if (unused.size() > 1) message += " (and " + std::to_string(unused.size() - 1) + " more unused keys)";
        throw UpdateError(UpdateError::Kind::unusedKey, unused.front(), message);
    }
    for (const auto& [key, target] : targets) {
        const auto found = weights.find(key);
        if (found == weights.end())
            throw UpdateError(UpdateError::Kind::missingParameter, key,
                              "parameter '" + key + "' has no weight");
        const mx::array& current = target.owner->parameters_[target.index].value;
        const mx::array& given = found->second;
        if (given.shape() != current.shape())
            throw UpdateError(UpdateError::Kind::shapeMismatch, key,
                              "weight '" + key + "' has shape " + shapeText(given.shape()) +
                                  ", the parameter " + shapeText(current.shape()));
        // A float parameter takes a weight of another float type, such as bfloat16 for float32;
        // other types must match exactly.
        const bool sameKind =
            isFloating(current.dtype()) ? isFloating(given.dtype()) : given.dtype() == current.dtype();
        if (!sameKind)
            throw UpdateError(UpdateError::Kind::dtypeMismatch, key,
                              "weight '" + key + "' is " + dtypeText(given.dtype()) + ", the parameter " +
                                  dtypeText(current.dtype()));
    }
    // Reached only after the checks have passed. The parameter takes the weight's own dtype;
    // nothing is cast to the old one.
    for (const auto& [key, target] : targets) target.owner->parameters_[target.index].value = weights.at(key);
}

// Works in two passes: the first resolves and checks each path and collects the slots, the second
// fills them. If a path is given twice, the later module stays.
void Module::updateModules(const std::vector<std::pair<std::string, ModulePtr>>& replacements) {
    struct Slot {
        Module* owner;
        std::size_t index;
        ModulePtr module;
    };
    std::vector<Slot> slots;
    for (const auto& [path, replacement] : replacements) {
        if (!replacement) throw std::invalid_argument("Module::updateModules: no module for '" + path + "'");
        const std::size_t dot = path.rfind('.');
        Module* owner = this;
        ModulePtr parent;
        // "encoder.norm" looks up the parent "encoder" and then its child "norm"; a path without a
        // dot names a child of this module.
        if (dot != std::string::npos) {
            parent = module(std::string_view(path).substr(0, dot));
            owner = parent.get();
        }
        const std::string name = dot == std::string::npos ? path : path.substr(dot + 1);
        // An index equal to the number of children means not found, and a missing parent ends in
        // the same error.
        std::size_t index = owner ? owner->children_.size() : 0;
        if (owner)
            for (std::size_t i = 0; i < owner->children_.size(); ++i)
                if (owner->children_[i].name == name) index = i;
        if (!owner || index == owner->children_.size())
            throw std::invalid_argument("Module::updateModules: no module at '" + path + "'");
        if (!owner->children_[index].accepts(*replacement))
            throw std::invalid_argument("Module::updateModules: the slot '" + path + "' of a " +
                                        owner->children_[index].module->typeName() + " does not take a " +
                                        replacement->typeName());
        slots.push_back({owner, index, replacement});
    }
    for (auto& slot : slots) {
        // As in addChildSlot, the newcomer follows its owner's training mode; the slot keeps its
        // name and accepts test.
        slot.module->train(slot.owner->training_);
        slot.owner->children_[slot.index].module = std::move(slot.module);
    }
}

void Module::train(bool on) {
    training_ = on;
    for (auto& c : children_) c.module->train(on);
}

// Casts the floating parameters of the whole subtree; integer and boolean ones keep their type.
void Module::setDtype(mx::Dtype dtype) {
    if (!isFloating(dtype))
        throw std::invalid_argument("Module::setDtype: " + dtypeText(dtype) + " is not a float type");
    for (auto& p : parameters_)
        if (isFloating(p.value.dtype())) p.value = mx::astype(p.value, dtype);
    for (auto& c : children_) c.module->setDtype(dtype);
}

// mlx arrays are lazy, so initial draws and casts can remain pending; one call evaluates them for
// the whole tree.
void Module::evalParameters() const {
    std::vector<mx::array> arrays;
    for (auto& [key, value] : parameters()) arrays.push_back(value);
    mx::eval(arrays);
}

}  // namespace moravel::nn

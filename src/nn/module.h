#pragma once

#include <mlx/mlx.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

// A small module system over mlx: modules hold named parameters and named child modules, and
// a whole tree is addressed by dotted key paths ("blocks.3.attn.to_qkv.weight"), list elements
// by their index. Weight files fill a tree through `update`, which is strict.
namespace moravel::nn {

namespace mx = mlx::core;

// Arrays by key, as mlx's safetensors loader returns them.
using WeightMap = std::unordered_map<std::string, mx::array>;

class Module;
using ModulePtr = std::shared_ptr<Module>;

template <class Slot, class T>
using SlotType = std::conditional_t<std::is_void_v<Slot>, T, Slot>;

// A refused parameter update. The tree is unchanged when this is thrown.
class UpdateError : public std::runtime_error {
public:
    enum class Kind { unusedKey, missingParameter, shapeMismatch, dtypeMismatch };

    UpdateError(Kind kind, std::string key, std::string message);

    Kind kind() const { return kind_; }
    // The first offending key in key order.
    const std::string& key() const { return key_; }

private:
    Kind kind_;
    std::string key_;
};

// A parameter of a module, read through its owner so that an update is seen at once.
class Param {
public:
    const mx::array& operator*() const;
    const mx::array* operator->() const { return &**this; }

private:
    friend class Module;
    Param(const Module* owner, std::size_t index) : owner_(owner), index_(index) {}
    const Module* owner_;
    std::size_t index_;
};

// A child slot of a module, read through its owner so that a replacement by key path (a
// quantized layer, an adapter) is what the owner calls. A slot only takes modules of type T.
template <class T>
class Child {
public:
    T& operator*() const;
    T* operator->() const { return &**this; }
    std::shared_ptr<T> get() const;
    template <class... Args>
    decltype(auto) operator()(Args&&... args) const {
        return (**this)(std::forward<Args>(args)...);
    }

private:
    friend class Module;
    Child(const Module* owner, std::size_t index) : owner_(owner), index_(index) {}
    const Module* owner_;
    std::size_t index_;
};

class Module {
public:
    Module() = default;
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
    virtual ~Module() = default;

    // The layer's kind as errors name it ("Linear", "RMSNorm").
    virtual std::string typeName() const { return "Module"; }

    // Every parameter of the tree by key path, depth first in registration order.
    std::vector<std::pair<std::string, mx::array>> parameters() const;
    // This module's own parameter of that name, or nullptr.
    const mx::array* parameter(std::string_view name) const;

    // The direct children by name.
    std::vector<std::pair<std::string, ModulePtr>> children() const;
    // Every module below this one by key path (this one excluded), depth first.
    std::vector<std::pair<std::string, ModulePtr>> namedModules() const;
    // The modules below this one that have no children, by key path.
    std::vector<std::pair<std::string, ModulePtr>> leafModules() const;
    // The module at a key path ("" is this one), or nullptr.
    ModulePtr module(std::string_view path) const;

    // Fills the tree's parameters by key path. Strict: every key names a parameter, every
    // parameter gets an array of its shape, and the array's type is of the parameter's kind
    // (any float type for a float parameter, the same type otherwise). The arrays replace the
    // parameters as they are. Throws UpdateError and leaves the tree unchanged.
    void update(const WeightMap& weights);

    // Puts each module at its key path in place of the child there, all or nothing. Throws
    // std::invalid_argument, with nothing replaced, when a path names no child or the slot does
    // not take the new module's type.
    void updateModules(const std::vector<std::pair<std::string, ModulePtr>>& replacements);

    // The training flag of the whole tree; layers that behave differently in training read it.
    void train(bool on = true);
    void eval() { train(false); }
    bool training() const { return training_; }

    // Casts every floating-point parameter of the tree to a float type.
    void setDtype(mx::Dtype dtype);
    // Evaluates every parameter of the tree.
    void evalParameters() const;

protected:
    // Parameter and child names are single path segments: not empty, no ".".
    Param addParameter(std::string name, mx::array value);
    // The slot takes modules of type Slot (by default the given module's own type): name the
    // interface, addChild<UnaryLayer>(...), where a replacement of another type may come.
    template <class Slot = void, class T>
    Child<SlotType<Slot, T>> addChild(std::string name, std::shared_ptr<T> module);
    // Replaces a parameter's value (a layer that re-derives its own arrays).
    void setParameter(const Param& param, mx::array value);
    std::size_t childCount() const { return children_.size(); }

private:
    struct ParameterSlot {
        std::string name;
        mx::array value;
    };
    struct ChildSlot {
        std::string name;
        ModulePtr module;
        bool (*accepts)(const Module&);
    };

    std::size_t addChildSlot(std::string name, ModulePtr module, bool (*accepts)(const Module&));
    void collectParameters(const std::string& prefix,
                           std::vector<std::pair<std::string, mx::array>>& out) const;
    void collectModules(const std::string& prefix, bool leavesOnly,
                        std::vector<std::pair<std::string, ModulePtr>>& out) const;

    std::vector<ParameterSlot> parameters_;
    std::vector<ChildSlot> children_;
    bool training_ = true;

    friend class Param;
    template <class T>
    friend class Child;
};

// A module that maps one array to one array. Declare the slots of layers that quantizing or
// adapters may replace with this type.
class UnaryLayer : public Module {
public:
    virtual mx::array operator()(const mx::array& x) const = 0;
};

// Children named by their position: "0", "1", ...
class ModuleList : public Module {
public:
    std::string typeName() const override { return "ModuleList"; }
    template <class Slot = void, class T>
    Child<SlotType<Slot, T>> append(std::shared_ptr<T> module) {
        return addChild<Slot>(std::to_string(childCount()), std::move(module));
    }
    std::size_t size() const { return childCount(); }
};

template <class Slot, class T>
Child<SlotType<Slot, T>> Module::addChild(std::string name, std::shared_ptr<T> module) {
    using S = SlotType<Slot, T>;
    static_assert(std::is_base_of_v<Module, S> && std::is_base_of_v<S, T>);
    const std::size_t index = addChildSlot(std::move(name), std::move(module), [](const Module& m) {
        return dynamic_cast<const S*>(&m) != nullptr;
    });
    return Child<S>(this, index);
}

template <class T>
T& Child<T>::operator*() const {
    // The slot only ever holds a T (checked when it is filled or replaced).
    return static_cast<T&>(*owner_->children_[index_].module);
}

template <class T>
std::shared_ptr<T> Child<T>::get() const {
    return std::static_pointer_cast<T>(owner_->children_[index_].module);
}

// "[2, 3]" for error messages.
std::string shapeText(const mx::Shape& shape);
// "float32", "bfloat16", "uint32"...
std::string dtypeText(mx::Dtype dtype);

}  // namespace moravel::nn

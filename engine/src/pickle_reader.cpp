#include "pickle_reader.h"

#include <bit>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unordered_map>

namespace lumaro::whisper {

namespace {

// Bounds the arena: a real checkpoint pickle holds a few thousand objects per hundred tensors.
constexpr size_t kMaxObjects = size_t{1} << 24;
constexpr size_t kMaxDimensions = 16;

std::string opcode_text(uint8_t op) {
    char buffer[32];
    if (op >= 0x20 && op < 0x7F) {
        std::snprintf(buffer, sizeof buffer, "0x%02x ('%c')", op, op);
    } else {
        std::snprintf(buffer, sizeof buffer, "0x%02x", op);
    }
    return buffer;
}

}  // namespace

const char* pickle_kind_name(PickleObject::Kind kind) {
    switch (kind) {
        case PickleObject::Kind::none: return "None";
        case PickleObject::Kind::boolean: return "bool";
        case PickleObject::Kind::integer: return "int";
        case PickleObject::Kind::floating: return "float";
        case PickleObject::Kind::string: return "str";
        case PickleObject::Kind::tuple: return "tuple";
        case PickleObject::Kind::list: return "list";
        case PickleObject::Kind::dict: return "dict";
        case PickleObject::Kind::global: return "class";
        case PickleObject::Kind::storage: return "storage";
        case PickleObject::Kind::tensor: return "tensor";
    }
    return "?";
}

const PickleObject* PickleDocument::dict_get(const PickleObject& dict, std::string_view key) const {
    if (dict.kind != PickleObject::Kind::dict) return nullptr;
    const PickleObject* found = nullptr;
    for (size_t i = 0; i + 1 < dict.items.size(); i += 2) {
        const PickleObject& k = objects_[dict.items[i]];
        // Later keys win, as in a Python dict.
        if (k.kind == PickleObject::Kind::string && k.text == key) found = &objects_[dict.items[i + 1]];
    }
    return found;
}

class PickleParser {
public:
    explicit PickleParser(std::span<const std::byte> bytes) : bytes_(bytes) {}

    PickleDocument parse() {
        while (true) {
            if (at_ >= bytes_.size()) throw error("the pickle ends without a STOP opcode; the file may be truncated");
            op_offset_ = at_;
            const uint8_t op = u8();
            if (at_ == 1 && op != 0x80) throw error("the pickle does not start with PROTO; expected protocol 2");
            switch (op) {
                case 0x80: {  // PROTO
                    const uint8_t version = u8();
                    if (op_offset_ != 0) throw error("PROTO after the start");
                    if (version != 2)
                        throw error("pickle protocol " + std::to_string(version) + "; expected protocol 2");
                    break;
                }
                case '.': {  // STOP
                    if (stack_.size() != 1 || !marks_.empty())
                        throw error("STOP with " + std::to_string(stack_.size()) + " values on the stack; expected 1");
                    document_.root_ = stack_.back();
                    return std::move(document_);
                }
                case '(': marks_.push_back(stack_.size()); break;  // MARK
                case '}': push_new(PickleObject::Kind::dict); break;
                case ']': push_new(PickleObject::Kind::list); break;
                case ')': push_new(PickleObject::Kind::tuple); break;
                case 'N': push_new(PickleObject::Kind::none); break;
                case 0x88: push_bool(true); break;                                                  // NEWTRUE
                case 0x89: push_bool(false); break;                                                 // NEWFALSE
                case 'K': push_int(u8()); break;                                                    // BININT1
                case 'M': push_int(static_cast<uint16_t>(little(2))); break;                        // BININT2
                case 'J': push_int(static_cast<int32_t>(static_cast<uint32_t>(little(4)))); break;  // BININT
                case 0x8a: {                                                                        // LONG1
                    const uint8_t n = u8();
                    if (n > 8) throw error("LONG1 of " + std::to_string(n) + " bytes; expected at most 8");
                    uint64_t value = n == 0 ? 0 : little(n);
                    if (n > 0 && n < 8 && (value >> (8 * n - 1)) & 1) value |= ~uint64_t{0} << (8 * n);  // sign-extend
                    push_int(static_cast<int64_t>(value));
                    break;
                }
                case 'G': {  // BINFLOAT, big-endian
                    need(8);
                    uint64_t bits = 0;
                    for (int i = 0; i < 8; ++i) bits = (bits << 8) | static_cast<uint8_t>(bytes_[at_ + i]);
                    at_ += 8;
                    PickleObject& object = push_new(PickleObject::Kind::floating);
                    object.floating = std::bit_cast<double>(bits);
                    break;
                }
                case 'X': {  // BINUNICODE
                    const uint64_t length = little(4);
                    need(length);
                    PickleObject& object = push_new(PickleObject::Kind::string);
                    object.text.assign(reinterpret_cast<const char*>(bytes_.data() + at_), length);
                    at_ += length;
                    break;
                }
                case 'q': memo_put(u8()); break;                              // BINPUT
                case 'r': memo_put(static_cast<uint32_t>(little(4))); break;  // LONG_BINPUT
                case 'h': memo_get(u8()); break;                              // BINGET
                case 'j': memo_get(static_cast<uint32_t>(little(4))); break;  // LONG_BINGET
                case 'c': global(); break;
                case 't': {  // TUPLE
                    const size_t mark = pop_mark();
                    make_tuple(stack_.size() - mark);
                    break;
                }
                case 0x85: make_tuple(1); break;
                case 0x86: make_tuple(2); break;
                case 0x87: make_tuple(3); break;
                case 's': {  // SETITEM
                    require_stack(3, "SETITEM");
                    const uint32_t value = pop(), key = pop();
                    add_to(stack_.back(), PickleObject::Kind::dict, {key, value});
                    break;
                }
                case 'u': {  // SETITEMS
                    const size_t mark = pop_mark();
                    if (mark == 0) throw error("SETITEMS without a dict below its mark");
                    if ((stack_.size() - mark) % 2 != 0) throw error("SETITEMS with an odd number of keys and values");
                    std::vector<uint32_t> pairs(stack_.begin() + static_cast<ptrdiff_t>(mark), stack_.end());
                    stack_.resize(mark);
                    add_to(stack_.back(), PickleObject::Kind::dict, pairs);
                    break;
                }
                case 'a': {  // APPEND
                    require_stack(2, "APPEND");
                    const uint32_t value = pop();
                    add_to(stack_.back(), PickleObject::Kind::list, {value});
                    break;
                }
                case 'e': {  // APPENDS
                    const size_t mark = pop_mark();
                    if (mark == 0) throw error("APPENDS without a list below its mark");
                    std::vector<uint32_t> values(stack_.begin() + static_cast<ptrdiff_t>(mark), stack_.end());
                    stack_.resize(mark);
                    add_to(stack_.back(), PickleObject::Kind::list, values);
                    break;
                }
                case 'Q': persistent_id(); break;  // BINPERSID
                case 'R': reduce(); break;
                case 'b': {  // BUILD: only the attribute dict an OrderedDict state_dict carries (_metadata)
                    require_stack(2, "BUILD");
                    const uint32_t state = pop();
                    if (object(stack_.back()).kind != PickleObject::Kind::dict ||
                        object(state).kind != PickleObject::Kind::dict) {
                        throw error(std::string("BUILD on a ") + pickle_kind_name(object(stack_.back()).kind) +
                                    " with a " + pickle_kind_name(object(state).kind) +
                                    " state; expected a dict's attribute dict");
                    }
                    break;
                }
                default: throw error("opcode " + opcode_text(op) + " is not allowed in a checkpoint");
            }
        }
    }

private:
    PickleError error(const std::string& message) const {
        return PickleError("pickle byte " + std::to_string(op_offset_) + ": " + message);
    }

    void need(uint64_t n) const {
        if (n > bytes_.size() - at_) throw error("truncated pickle: " + std::to_string(n) + " more bytes expected");
    }
    uint8_t u8() {
        need(1);
        return static_cast<uint8_t>(bytes_[at_++]);
    }
    uint64_t little(int n) {
        need(static_cast<uint64_t>(n));
        uint64_t value = 0;
        for (int i = 0; i < n; ++i) value |= static_cast<uint64_t>(static_cast<uint8_t>(bytes_[at_ + i])) << (8 * i);
        at_ += static_cast<size_t>(n);
        return value;
    }

    PickleObject& object(uint32_t index) { return document_.objects_[index]; }

    PickleObject& push_new(PickleObject::Kind kind) {
        if (document_.objects_.size() >= kMaxObjects) throw error("too many objects in the pickle");
        document_.objects_.emplace_back().kind = kind;
        stack_.push_back(static_cast<uint32_t>(document_.objects_.size() - 1));
        return document_.objects_.back();
    }
    void push_bool(bool value) { push_new(PickleObject::Kind::boolean).integer = value ? 1 : 0; }
    void push_int(int64_t value) { push_new(PickleObject::Kind::integer).integer = value; }

    void require_stack(size_t n, const char* what) const {
        const size_t floor = marks_.empty() ? 0 : marks_.back();
        if (stack_.size() < floor + n) throw error(std::string(what) + " on a stack too short");
    }
    uint32_t pop() {
        const uint32_t value = stack_.back();
        stack_.pop_back();
        return value;
    }
    size_t pop_mark() {
        if (marks_.empty()) throw error("no MARK on the stack");
        const size_t mark = marks_.back();
        marks_.pop_back();
        return mark;
    }

    void memo_put(uint32_t key) {
        if (stack_.empty()) throw error("memo put on an empty stack");
        memo_[key] = stack_.back();
    }
    void memo_get(uint32_t key) {
        const auto it = memo_.find(key);
        if (it == memo_.end()) throw error("memo key " + std::to_string(key) + " was never stored");
        stack_.push_back(it->second);
    }

    void make_tuple(size_t n) {
        require_stack(n, "TUPLE");
        std::vector<uint32_t> items(stack_.end() - static_cast<ptrdiff_t>(n), stack_.end());
        stack_.resize(stack_.size() - n);
        push_new(PickleObject::Kind::tuple).items = std::move(items);
    }

    void add_to(uint32_t target, PickleObject::Kind kind, const std::vector<uint32_t>& values) {
        PickleObject& container = object(target);
        if (container.kind != kind) {
            throw error(std::string("adding items to a ") + pickle_kind_name(container.kind) + "; expected a " +
                        pickle_kind_name(kind));
        }
        container.items.insert(container.items.end(), values.begin(), values.end());
    }

    std::string read_line() {
        const size_t start = at_;
        while (true) {
            if (at_ >= bytes_.size()) throw error("truncated GLOBAL");
            if (bytes_[at_++] == std::byte{'\n'}) break;
            if (at_ - start > 256) throw error("GLOBAL name longer than 256 bytes");
        }
        return std::string(reinterpret_cast<const char*>(bytes_.data() + start), at_ - start - 1);
    }

    void global() {
        const std::string module = read_line();
        const std::string name = read_line();
        const std::string full = module + "." + name;
        PickleGlobal which;
        if (full == "collections.OrderedDict") {
            which = PickleGlobal::ordered_dict;
        } else if (full == "torch._utils._rebuild_tensor_v2") {
            which = PickleGlobal::rebuild_tensor_v2;
        } else if (full == "torch.HalfStorage") {
            which = PickleGlobal::half_storage;
        } else if (full == "torch.FloatStorage") {
            which = PickleGlobal::float_storage;
        } else {
            throw error("global '" + full +
                        "' is not allowed; a checkpoint may name only collections.OrderedDict, "
                        "torch._utils._rebuild_tensor_v2, torch.HalfStorage and torch.FloatStorage");
        }
        PickleObject& object = push_new(PickleObject::Kind::global);
        object.global = which;
        object.text = full;
    }

    // ('storage', torch.HalfStorage, '<key>', '<location>', numel)
    void persistent_id() {
        require_stack(1, "BINPERSID");
        const PickleObject pid = object(pop());
        auto kind_at = [&](size_t i) { return object(pid.items[i]).kind; };
        const bool shaped = pid.kind == PickleObject::Kind::tuple && pid.items.size() == 5 &&
                            kind_at(0) == PickleObject::Kind::string && object(pid.items[0]).text == "storage" &&
                            kind_at(1) == PickleObject::Kind::global && kind_at(2) == PickleObject::Kind::string &&
                            kind_at(3) == PickleObject::Kind::string && kind_at(4) == PickleObject::Kind::integer;
        if (!shaped) throw error("persistent id is not ('storage', <storage class>, key, location, size)");
        const PickleGlobal storage_class = object(pid.items[1]).global;
        if (storage_class != PickleGlobal::half_storage && storage_class != PickleGlobal::float_storage) {
            throw error("persistent id names " + object(pid.items[1]).text +
                        "; expected torch.HalfStorage or torch.FloatStorage");
        }
        const int64_t numel = object(pid.items[4]).integer;
        if (numel < 0) throw error("storage of negative size " + std::to_string(numel));
        std::string key = object(pid.items[2]).text;
        PickleObject& storage = push_new(PickleObject::Kind::storage);
        storage.global = storage_class;
        storage.text = std::move(key);
        storage.integer = numel;
    }

    std::vector<int64_t> int_tuple(uint32_t index, const char* what) {
        const PickleObject& tuple = object(index);
        if (tuple.kind != PickleObject::Kind::tuple) throw error(std::string("tensor ") + what + " is not a tuple");
        if (tuple.items.size() > kMaxDimensions)
            throw error(std::string("tensor ") + what + " has too many dimensions");
        std::vector<int64_t> values;
        for (const uint32_t item : tuple.items) {
            const PickleObject& value = object(item);
            if (value.kind != PickleObject::Kind::integer)
                throw error(std::string("tensor ") + what + " holds a non-integer");
            values.push_back(value.integer);
        }
        return values;
    }

    void reduce() {
        require_stack(2, "REDUCE");
        const uint32_t args_index = pop();
        const uint32_t callable_index = pop();
        const PickleObject& callable = object(callable_index);
        const PickleObject args = object(args_index);
        if (args.kind != PickleObject::Kind::tuple) throw error("REDUCE arguments are not a tuple");
        if (callable.kind == PickleObject::Kind::global && callable.global == PickleGlobal::ordered_dict) {
            if (!args.items.empty()) throw error("collections.OrderedDict called with arguments; expected none");
            push_new(PickleObject::Kind::dict);
            return;
        }
        if (callable.kind == PickleObject::Kind::global && callable.global == PickleGlobal::rebuild_tensor_v2) {
            // (storage, storage_offset, size, stride, requires_grad, backward_hooks[, metadata])
            if (args.items.size() != 6 && args.items.size() != 7) {
                throw error("_rebuild_tensor_v2 with " + std::to_string(args.items.size()) +
                            " arguments; expected 6 or 7");
            }
            if (object(args.items[0]).kind != PickleObject::Kind::storage)
                throw error("_rebuild_tensor_v2 without a storage");
            if (object(args.items[1]).kind != PickleObject::Kind::integer)
                throw error("tensor storage offset is not an integer");
            PickleObject tensor;
            tensor.kind = PickleObject::Kind::tensor;
            tensor.tensor_storage = args.items[0];
            tensor.storage_offset = object(args.items[1]).integer;
            tensor.shape = int_tuple(args.items[2], "size");
            tensor.stride = int_tuple(args.items[3], "stride");
            if (tensor.shape.size() != tensor.stride.size()) throw error("tensor size and stride differ in length");
            push_new(PickleObject::Kind::tensor) = std::move(tensor);
            return;
        }
        const std::string name =
            callable.kind == PickleObject::Kind::global ? callable.text : pickle_kind_name(callable.kind);
        throw error("REDUCE calls " + name +
                    "; only collections.OrderedDict and torch._utils._rebuild_tensor_v2 "
                    "may be called");
    }

    std::span<const std::byte> bytes_;
    size_t at_ = 0;
    size_t op_offset_ = 0;
    PickleDocument document_;
    std::vector<uint32_t> stack_;
    std::vector<size_t> marks_;
    std::unordered_map<uint32_t, uint32_t> memo_;
};

PickleDocument read_pickle(std::span<const std::byte> bytes) { return PickleParser(bytes).parse(); }

}  // namespace lumaro::whisper

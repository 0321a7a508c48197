// Expressions: parsed by operator precedence onto an explicit stack and evaluated from the
// postfix array, so no native recursion grows with the input.
#include <algorithm>
#include <cmath>

#include "qasm/parser.hpp"

namespace qasm {

namespace {

// An operator or bracket waiting for its right-hand side.
struct Pending {
    enum class Kind : uint8_t { Neg, Binary, Paren, Function };
    Kind kind = Kind::Neg;
    char binary = 0;
    uint8_t precedence = 0;
    uint32_t line = 0, column = 0;  // Function
    std::string_view name;          // Function
};

Expr::Node node_of(Expr::Op op) {
    Expr::Node node;
    node.op = op;
    return node;
}

Pending pending(Pending::Kind kind, char binary = 0, uint8_t precedence = 0) {
    Pending p;
    p.kind = kind;
    p.binary = binary;
    p.precedence = precedence;
    return p;
}

constexpr double PI = 3.141592653589793;
constexpr double TAU = 6.283185307179586;
constexpr double EULER = 2.718281828459045;

std::optional<double> constant(std::string_view name) {
    if (name == "pi" || name == "π") return PI;
    if (name == "tau" || name == "τ") return TAU;
    if (name == "euler" || name == "ℇ") return EULER;
    return std::nullopt;
}

std::optional<double> function(std::string_view name, double x) {
    if (name == "sin") return std::sin(x);
    if (name == "cos") return std::cos(x);
    if (name == "tan") return std::tan(x);
    if (name == "exp") return std::exp(x);
    if (name == "ln") return std::log(x);
    if (name == "sqrt") return std::sqrt(x);
    if (name == "asin" || name == "arcsin") return std::asin(x);
    if (name == "acos" || name == "arccos") return std::acos(x);
    if (name == "atan" || name == "arctan") return std::atan(x);
    return std::nullopt;
}

double binary_value(char op, double left, double right) {
    switch (op) {
        case '+': return left + right;
        case '-': return left - right;
        case '*': return left * right;
        case '/': return left / right;
        default: return std::pow(left, right);
    }
}

}  // namespace

std::variant<Expr, QasmError> Parser::expression() {
    Expr out;
    ledger::Vector<Expr::Node>& nodes = out.nodes;
    ledger::Vector<Pending> stack;
    // An operator whose operands are numbers is worked out at once (a number node is a whole
    // operand): evaluation would do the same operation on the same values, and no name or
    // function it could report as unknown is dropped.
    auto emit_binary = [&nodes](char op) {
        const size_t n = nodes.size();
        if (nodes[n - 1].op == Expr::Op::Number && nodes[n - 2].op == Expr::Op::Number) {
            nodes[n - 2].value = binary_value(op, nodes[n - 2].value, nodes[n - 1].value);
            nodes.pop_back();
            return;
        }
        Expr::Node node = node_of(Expr::Op::Binary);
        node.binary = op;
        nodes.push_back(node);
    };
    auto emit_negation = [&nodes] {
        if (nodes.back().op == Expr::Op::Number) {
            nodes.back().value = -nodes.back().value;
            return;
        }
        nodes.push_back(node_of(Expr::Op::Neg));
    };
    // Moves binary operators of at least `precedence` from the stack to the output.
    auto reduce = [&](int precedence) {
        while (!stack.empty() && stack.back().kind == Pending::Kind::Binary &&
               stack.back().precedence >= precedence) {
            emit_binary(stack.back().binary);
            stack.pop_back();
        }
    };

    for (;;) {
        // An operand is due.
        while (is_symbol("+")) advance();
        const Token& token = current();
        if (token.is_symbol("-")) {
            advance();
            stack.push_back(pending(Pending::Kind::Neg));
            continue;
        }
        if (token.is_symbol("(")) {
            advance();
            stack.push_back(pending(Pending::Kind::Paren));
            continue;
        }
        if (const auto* number = std::get_if<Number>(&token.kind)) {
            Expr::Node node = node_of(Expr::Op::Number);
            node.value = number->value;
            nodes.push_back(node);
            advance();
        } else if (const auto name = token.ident()) {
            const uint32_t line = token.line;
            const uint32_t column = token.column;
            advance();
            if (is_symbol("(")) {
                advance();
                Pending function_call = pending(Pending::Kind::Function);
                function_call.name = *name;
                function_call.line = line;
                function_call.column = column;
                stack.push_back(function_call);
                continue;
            }
            // Constants win over bindings, so their value is known now.
            Expr::Node node = node_of(Expr::Op::Number);
            if (const std::optional<double> value = constant(*name)) {
                node.value = *value;
            } else {
                node.op = Expr::Op::Name;
                node.name = *name;
                node.line = line;
                node.column = column;
            }
            nodes.push_back(node);
        } else {
            return error(token.line, token.column, found("expected an expression, found ", token));
        }

        // An operand is complete: close what it completes, then look for an operator.
        for (;;) {
            while (!stack.empty() && stack.back().kind == Pending::Kind::Neg) {
                emit_negation();
                stack.pop_back();
            }
            const Token& next_token = current();
            if (next_token.is_symbol("^") || next_token.is_symbol("**")) {
                // Right-associative, and nothing binds tighter that could still be pending.
                advance();
                stack.push_back(pending(Pending::Kind::Binary, '^', 3));
                break;
            }
            if (next_token.is_symbol("*") || next_token.is_symbol("/")) {
                const char op = std::get<Symbol>(next_token.kind).text[0];
                reduce(2);
                advance();
                stack.push_back(pending(Pending::Kind::Binary, op, 2));
                break;
            }
            if (next_token.is_symbol("+") || next_token.is_symbol("-")) {
                const char op = std::get<Symbol>(next_token.kind).text[0];
                reduce(1);
                advance();
                stack.push_back(pending(Pending::Kind::Binary, op, 1));
                break;
            }
            reduce(0);
            if (stack.empty()) return out;
            // The innermost open bracket, of a parenthesis or a function call, must close.
            if (auto failure = consume(")")) return std::move(*failure);
            if (stack.back().kind == Pending::Kind::Function) {
                const Pending& called = stack.back();
                const std::optional<double> value =
                    nodes.back().op == Expr::Op::Number ? function(called.name, nodes.back().value) : std::nullopt;
                if (value) {
                    nodes.back().value = *value;
                } else {
                    Expr::Node node = node_of(Expr::Op::Function);
                    node.name = called.name;
                    node.line = called.line;
                    node.column = called.column;
                    nodes.push_back(node);
                }
            }
            stack.pop_back();
        }
    }
}

namespace {

// The value stack of an evaluation: on the native stack for the short expressions that gate
// parameters almost always are, on the heap beyond.
class ValueStack {
public:
    explicit ValueStack(size_t capacity) {
        if (capacity > INLINE) {
            heap_.resize(capacity);
            data_ = heap_.data();
        }
    }
    ValueStack(const ValueStack&) = delete;
    ValueStack& operator=(const ValueStack&) = delete;
    void push_back(double v) { data_[size_++] = v; }
    void pop_back() { --size_; }
    double& back() { return data_[size_ - 1]; }

private:
    static constexpr size_t INLINE = 32;
    double inline_[INLINE];
    ledger::Vector<double> heap_;
    double* data_ = inline_;
    size_t size_ = 0;
};

}  // namespace

// The slot lives in padding: nodes take no more memory for it.
static_assert(sizeof(Expr::Node) == 40);

ParameterSlots parameter_slots(std::span<const std::string_view> heading) {
    ParameterSlots slots;
    slots.reserve(heading.size());
    for (size_t k = 0; k < heading.size() && k < Expr::NO_SLOT; ++k)
        slots.emplace_back(heading[k], static_cast<uint32_t>(k));
    // By name, then by position: of equal names the last is kept.
    std::sort(slots.begin(), slots.end());
    auto same_name = [](const auto& a, const auto& b) { return a.first == b.first; };
    std::reverse(slots.begin(), slots.end());
    slots.erase(std::unique(slots.begin(), slots.end(), same_name), slots.end());
    std::reverse(slots.begin(), slots.end());
    return slots;
}

void Expr::resolve(const ParameterSlots& slots) {
    for (Node& node : nodes) {
        if (node.op != Op::Name) continue;
        const auto found = std::lower_bound(slots.begin(), slots.end(), node.name,
                                            [](const auto& slot, std::string_view name) { return slot.first < name; });
        node.slot = found != slots.end() && found->first == node.name ? found->second : NO_SLOT;
    }
}

Status Expr::first_error() const {
    for (const Node& node : nodes) {
        if (node.op == Op::Name && node.slot == NO_SLOT) {
            return QasmError{node.line, node.column, message_of({"unknown parameter `", node.name, "`"})};
        }
        if (node.op == Op::Function && !function(node.name, 0.0)) {
            return QasmError{node.line, node.column, message_of({"unknown function `", node.name, "`"})};
        }
    }
    return std::nullopt;
}

std::variant<double, QasmError> Expr::eval(std::span<const double> values_of_slots) const {
    // Postfix order never holds more values than nodes.
    ValueStack values(nodes.size());
    for (const Node& node : nodes) {
        switch (node.op) {
            case Op::Number:
                values.push_back(node.value);
                break;
            case Op::Name: {
                // The parser folds the constants into numbers.
                if (node.slot >= values_of_slots.size()) {
                    return QasmError{node.line, node.column, message_of({"unknown parameter `", node.name, "`"})};
                }
                values.push_back(values_of_slots[node.slot]);
                break;
            }
            case Op::Neg:
                values.back() = -values.back();
                break;
            case Op::Binary: {
                const double right = values.back();
                values.pop_back();
                double& left = values.back();
                left = binary_value(node.binary, left, right);
                break;
            }
            case Op::Function: {
                auto value = function(node.name, values.back());
                if (!value) {
                    return QasmError{node.line, node.column, message_of({"unknown function `", node.name, "`"})};
                }
                values.back() = *value;
                break;
            }
        }
    }
    return values.back();
}

std::variant<uint64_t, QasmError> Parser::integer() {
    const Token& token = current();
    advance();  // never moves off the End token, so `token` stays the one read
    if (const auto* number = std::get_if<Number>(&token.kind)) {
        const double v = number->value;
        if (v >= 0 && v - std::trunc(v) == 0) {
            // 2^64 and above saturate; -0.0 passes the test above and converts to 0.
            if (v >= 18446744073709551616.0) return UINT64_MAX;
            return static_cast<uint64_t>(v);
        }
    }
    return error(token.line, token.column,
                 found("expected a non-negative integer, found ", token));
}

}  // namespace qasm

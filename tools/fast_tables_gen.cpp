// Build-time generator of the fast decode path's field tables (src/proto/fast_tables.hpp).
//
//   fast_tables_gen OUTPUT.cpp SCHEMA.proto...
//
// Reads the named schemas from the descriptors compiled into this program (the generated code of
// proto/*.proto) and writes, for every message type, one FieldOps entry per field in declaration
// order: small functions that store a decoded value through the generated accessors of that
// field (set_x / add_x, mutable_x, clear_x), and a lookup from a type's descriptor to its table.
// Nothing is written for types of other files.
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

namespace {

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The C++ class of a message: its package as namespaces, nested type names joined by '_'.
std::string class_name(const Descriptor& d) {
    std::string name = d.name();
    for (const Descriptor* outer = d.containing_type(); outer != nullptr; outer = outer->containing_type()) {
        name = outer->name() + "_" + name;
    }
    return "::" + replace_all(d.file()->package(), ".", "::") + "::" + name;
}

// The accessor stem of a field, as protoc names it (lower case; no schema field here is a C++
// keyword, which protoc would suffix with '_': a clash shows as a compile error).
std::string accessor(const FieldDescriptor& f) {
    std::string name = f.name();
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

// The expression that turns the raw wire value `v` into the field's C++ value.
std::string value_of(const FieldDescriptor& f, const std::string& type) {
    switch (f.type()) {
        case FieldDescriptor::TYPE_DOUBLE: return "std::bit_cast<double>(v)";
        case FieldDescriptor::TYPE_FLOAT: return "std::bit_cast<float>(static_cast<std::uint32_t>(v))";
        case FieldDescriptor::TYPE_INT64:
        case FieldDescriptor::TYPE_SFIXED64: return "static_cast<std::int64_t>(v)";
        case FieldDescriptor::TYPE_UINT64:
        case FieldDescriptor::TYPE_FIXED64: return "v";
        case FieldDescriptor::TYPE_INT32:
        case FieldDescriptor::TYPE_SFIXED32: return "static_cast<std::int32_t>(static_cast<std::uint32_t>(v))";
        case FieldDescriptor::TYPE_UINT32:
        case FieldDescriptor::TYPE_FIXED32: return "static_cast<std::uint32_t>(v)";
        case FieldDescriptor::TYPE_BOOL: return "v != 0";
        case FieldDescriptor::TYPE_SINT32: return "zigzag32(static_cast<std::uint32_t>(v))";
        case FieldDescriptor::TYPE_SINT64: return "zigzag64(v)";
        case FieldDescriptor::TYPE_ENUM: {
            const std::string read = f.is_repeated() ? accessor(f) + "(0)" : accessor(f) + "()";
            return "static_cast<std::remove_cvref_t<decltype(std::declval<const " + type + "&>()." + read +
                   ")>>(static_cast<std::int32_t>(static_cast<std::uint32_t>(v)))";
        }
        default: return "";
    }
}

void write_message(std::ostream& out, const Descriptor& d, int& counter, std::vector<std::string>& lookups) {
    for (int i = 0; i < d.nested_type_count(); ++i) write_message(out, *d.nested_type(i), counter, lookups);
    const std::string type = class_name(d);
    const std::string ns = "t" + std::to_string(counter++);
    out << "\n// " << d.full_name() << "\nnamespace " << ns << " {\nusing T = " << type << ";\n";
    std::ostringstream table;
    for (int i = 0; i < d.field_count(); ++i) {
        const FieldDescriptor& f = *d.field(i);
        const std::string name = accessor(f);
        const bool rep = f.is_repeated();
        std::string set = "nullptr", str = "nullptr", msg = "nullptr";
        if (f.type() == FieldDescriptor::TYPE_GROUP) {
            // Not in proto3 schemas; the fast path defers on it (no operations).
        } else if (f.cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
            out << "Message* msg_" << i << "(Message& m) { return static_cast<T&>(m)."
                << (rep ? "add_" : "mutable_") << name << "(); }\n";
            msg = "&msg_" + std::to_string(i);
        } else if (f.cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
            out << "std::string* str_" << i << "(Message& m) { return static_cast<T&>(m)."
                << (rep ? "add_" : "mutable_") << name << "(); }\n";
            str = "&str_" + std::to_string(i);
        } else {
            out << "void set_" << i << "(Message& m, std::uint64_t v) { static_cast<T&>(m)." << (rep ? "add_" : "set_")
                << name << "(" << value_of(f, type) << "); }\n";
            set = "&set_" + std::to_string(i);
        }
        out << "void clear_" << i << "(Message& m) { static_cast<T&>(m).clear_" << name << "(); }\n";
        table << "    {" << set << ", " << str << ", " << msg << ", &clear_" << i << "},\n";
    }
    if (d.field_count() == 0) {
        out << "constexpr const FieldOps* kOps = nullptr;\n";
    } else {
        out << "constexpr FieldOps kOps[] = {\n" << table.str() << "};\n";
    }
    out << "}  // namespace " << ns << "\n";
    lookups.push_back("    if (&d == " + type + "::descriptor()) return " + ns + "::kOps;\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: fast_tables_gen OUTPUT.cpp SCHEMA.proto...\n";
        return 2;
    }
    std::ostringstream out;
    out << "// Generated by tools/fast_tables_gen.cpp from the schemas; not edited by hand.\n"
           "#include \"proto/fast_tables.hpp\"\n\n"
           "#include <bit>\n#include <cstdint>\n#include <string>\n#include <type_traits>\n#include <utility>\n\n";
    std::vector<const FileDescriptor*> files;
    for (int a = 2; a < argc; ++a) {
        const FileDescriptor* file = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(argv[a]);
        if (file == nullptr) {
            std::cerr << "fast_tables_gen: schema " << argv[a] << " is not compiled in\n";
            return 1;
        }
        files.push_back(file);
        std::string header = argv[a];
        header = header.substr(0, header.size() - 6) + ".pb.h";  // ".proto"
        out << "#include \"" << header << "\"\n";
    }
    out << "\nnamespace qn::proto {\nnamespace {\n\nusing google::protobuf::Message;\n";
    int counter = 0;
    std::vector<std::string> lookups;
    for (const FileDescriptor* file : files) {
        for (int i = 0; i < file->message_type_count(); ++i) {
            write_message(out, *file->message_type(i), counter, lookups);
        }
    }
    out << "\n}  // namespace\n\nconst FieldOps* field_ops(const google::protobuf::Descriptor& d) {\n";
    for (const auto& line : lookups) out << line;
    out << "    return nullptr;\n}\n\n}  // namespace qn::proto\n";

    // Rewrite only when the text changed, so that an unchanged schema rebuilds nothing.
    const std::string text = out.str();
    {
        std::ifstream old(argv[1], std::ios::binary);
        std::ostringstream existing;
        existing << old.rdbuf();
        if (old && existing.str() == text) return 0;
    }
    std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
    file << text;
    return file ? 0 : 1;
}

// Test-only extension module (never installed) whose rows disagree with their cores: importing it
// must fail with SystemError naming every bad row, never bind a call that parses the wrong way.
#include "ov_ext.h"

namespace {

double two(double a, double b) { return a + b; }
double one(int32_t a) { return a; }
double word(int32_t a) { return a; }
double other(int32_t a) { return a; }

constexpr const char* kWords[] = {"a", "b"};
constexpr ov_ext::Enum kWordEnum = ov_ext::enum_of(kWords);

PyMethodDef badrows_module_methods[] = {
    ov_ext::function_of<&two>("two", "two(a)\n--\n\nOne keyword for two arguments."),
    ov_ext::function_of<&one>("one", "one(a=1.5)\n--\n\nA default that is not an int."),
    ov_ext::function_of<&word, &kWordEnum>("word", "word(w=a)\n--\n\nA word default without quotes."),
    ov_ext::function_of<&other>("named", "other(a)\n--\n\nThe docstring names another call."),
    ov_ext::end_methods(),
};

PyModuleDef badrows_moduledef = ov_ext::module_def("badrows", "Malformed rows.", badrows_module_methods);

}  // namespace

PyMODINIT_FUNC PyInit_badrows(void) { return ov_ext::init_module(&badrows_moduledef, {}); }

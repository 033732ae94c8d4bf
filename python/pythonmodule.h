// What the host's extension modules share: entering a module that is made after the interpreter
// started into `sys.modules`, so that `import` finds it, and the conversion of texts between
// Python and the host.
//
// Texts from Python are `str` (encoded as UTF-8) or `bytes` (taken as they are). Texts to Python
// are `str` decoded from UTF-8 with "surrogatepass", so that a lone surrogate that a peer sent
// arrives too and goes back unchanged.
//
// Thread-safety: on the interpreter's thread, with the interpreter lock held.
#pragma once

#include <boost/python/object.hpp>

#include <string>

namespace kestrix {

// The initialisation function of an extension module.
using TPythonModuleInit = PyObject* (*)();

// Makes the module with `init` and enters it in `sys.modules` under `name`; a module already
// entered under that name stays and `init` is not called. False with the Python error pending when
// the module cannot be made or entered.
bool AddModuleToInterpreter(const char* name, TPythonModuleInit init);

// The UTF-8 bytes of a `str` (lone surrogates as three bytes) or the bytes of a `bytes` object;
// any other object raises TypeError "<what> must be str or bytes, not <type>" (thrown as
// boost::python::error_already_set).
std::string TextFromPython(const boost::python::object& value, const char* what);

// A `str` of the UTF-8 bytes, decoded with "surrogatepass"; invalid bytes raise
// UnicodeDecodeError (thrown as boost::python::error_already_set).
boost::python::object TextToPython(const std::string& utf8);

} // namespace kestrix

// The export deliverable; its steps arrive with the issues that build them.
// ("export" is a C++ keyword, so its namespace is vellumir::export_.)
namespace vellumir::export_ {}

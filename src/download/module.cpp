// The download deliverable; its steps arrive with the issues that build them.
namespace vellumir::download {}

// The self-checks of the program, in ascending byte order of their full names.
// Each line names the check's module (its namespace inside trelm) and its function;
// the check itself is declared with TRELM_SELF_CHECK beside its module's code.
// No include guard: this file is expanded with different definitions of the macro.

/* The shared library's own translation unit; all code comes from nimbal_core. */
typedef int nimbal_export_anchor_unused;

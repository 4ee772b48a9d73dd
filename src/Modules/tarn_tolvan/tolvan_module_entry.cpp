// The module's shared object: everything is in tarn_tolvan_core, whose
// "get_tarn_operations" the module exports.

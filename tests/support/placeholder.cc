// Test support code grows here.

// The search index library grows here.

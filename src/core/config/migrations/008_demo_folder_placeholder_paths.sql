-- Demo storage derives a Demo Doveza's real location, so a placeholder path cannot go stale when the home moves.
UPDATE smart_folders SET path = 'demo:' || id WHERE demo = 1;

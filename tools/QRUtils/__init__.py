"""Development stand-in for the outside storage utilities that replay reaches (not installed
with the toolkit). Only ``QRUtils.Preprocessing.load_array_from_prefix`` exists here."""

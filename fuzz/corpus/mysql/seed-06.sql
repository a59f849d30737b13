SELECT "\"//", "\""; UPDATE t SET a = 5 # it's
; SET STATEMENT tx_read_only=0 FOR DELETE FROM t
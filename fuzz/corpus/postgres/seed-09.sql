SELECT * FROM t WHERE (
lo_create(0) > 0
) LIMIT 1
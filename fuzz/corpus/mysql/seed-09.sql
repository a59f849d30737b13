DELIMITER $$
SELECT a$$ SELECT '$$'$$
delimiter ;
ANALYZE UPDATE t SET a = 1
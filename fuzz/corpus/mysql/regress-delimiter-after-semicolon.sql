DDELIM
SELECTÙ¨º³º«ºß¹RÿÿÿÿÿÿOM t */;DELIMITER bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbITER $$E
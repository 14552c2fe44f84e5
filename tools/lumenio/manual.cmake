# Writes the manual page the tool prints (`TOOL help --man`) to OUT, and
# OUT.gz beside it as Debian wants it (gzip -9, no name or time stamp).
#   cmake -DTOOL=<lumenio> -DOUT=<lumenio.1> -P manual.cmake
execute_process(COMMAND ${TOOL} help --man OUTPUT_FILE ${OUT}.new COMMAND_ERROR_IS_FATAL ANY)
file(RENAME ${OUT}.new ${OUT})
execute_process(COMMAND gzip -9 -n -c ${OUT} OUTPUT_FILE ${OUT}.gz COMMAND_ERROR_IS_FATAL ANY)

// Replaced as this layer's code lands.
namespace qb::placeholder_platform_log {
int placeholder();
int placeholder() { return 0; }
}
